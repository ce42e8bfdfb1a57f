#include "p2p/autonat/reachability.h"

#include <gtest/gtest.h>

#include "p2p/core/keys.h"

namespace kovra::p2p::autonat {
namespace reachability_test {

using namespace std::chrono_literals;

PeerId random_peer() { return PeerId::from_public_key(Ed25519Keypair::generate().public_key()); }
Multiaddr addr(const char* text) { return *Multiaddr::parse(text); }

const Multiaddr kOurs = *Multiaddr::parse("/ip4/11.77.0.10/tcp/4001");

ProbeResult reached(const Multiaddr& a = kOurs) { return {ProbeResult::Kind::kReached, a}; }
ProbeResult not_reached() { return {ProbeResult::Kind::kNotReached, {}}; }
ProbeResult no_answer() { return {ProbeResult::Kind::kNoAnswer, {}}; }

TEST(Reachability, FirstProbeAfterBootDelayThenIntervalsByConfidence) {
  const Instant t0{};
  Reachability r(Config{}, t0);
  EXPECT_EQ(r.next_probe(), t0 + 15s);
  EXPECT_EQ(r.status(), NatStatus::unknown());

  // Not settled yet: probes every 90 s.
  Instant t = t0 + 15s;
  auto change = r.on_probe_result(reached(), t);
  ASSERT_TRUE(change.has_value());
  EXPECT_EQ(change->old_status, NatStatus::unknown());
  EXPECT_EQ(change->new_status, NatStatus::public_(kOurs));
  EXPECT_EQ(r.next_probe(), t + 90s);

  for (int i = 1; i <= 3; ++i) {
    t += 90s;
    EXPECT_FALSE(r.on_probe_result(reached(), t).has_value());
    EXPECT_EQ(r.confidence(), i);
  }
  // Three agreeing answers settle it: now every 15 minutes, and no more
  // confidence than the maximum.
  EXPECT_TRUE(r.settled());
  EXPECT_EQ(r.next_probe(), t + 15min);
  r.on_probe_result(reached(), t);
  EXPECT_EQ(r.confidence(), 3);

  // Answers that say nothing reschedule without touching the status.
  t += 15min;
  EXPECT_FALSE(r.on_probe_result(no_answer(), t).has_value());
  EXPECT_EQ(r.confidence(), 3);
  EXPECT_EQ(r.next_probe(), t + 15min);
  r.on_probe_skipped(t);
  EXPECT_EQ(r.next_probe(), t + 15min);
}

TEST(Reachability, ContraryAnswersSpendConfidenceBeforeTheStatusFlips) {
  Reachability r(Config{}, Instant{});
  Instant t{};
  r.on_probe_result(reached(), t);
  r.on_probe_result(reached(), t);
  r.on_probe_result(reached(), t);
  ASSERT_EQ(r.confidence(), 2);

  EXPECT_FALSE(r.on_probe_result(not_reached(), t).has_value());
  EXPECT_EQ(r.confidence(), 1);
  EXPECT_FALSE(r.on_probe_result(not_reached(), t).has_value());
  EXPECT_EQ(r.confidence(), 0);
  EXPECT_TRUE(r.status().is_public());
  EXPECT_EQ(r.next_probe(), t + 90s);  // unsettled again

  auto change = r.on_probe_result(not_reached(), t);
  ASSERT_TRUE(change.has_value());
  EXPECT_EQ(change->old_status, NatStatus::public_(kOurs));
  EXPECT_EQ(change->new_status, NatStatus::private_());

  // Reached at another address while Public at one: that is a change too.
  Reachability s(Config{}, Instant{});
  s.on_probe_result(reached(), t);
  const Multiaddr other = addr("/ip4/11.77.0.10/tcp/4101/ws");
  auto moved = s.on_probe_result(reached(other), t);
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->new_status, NatStatus::public_(other));
}

TEST(Reachability, ServersAreNotAskedAgainWithinTheThrottlePeriod) {
  Reachability r(Config{}, Instant{});
  const PeerId a = random_peer(), b = random_peer();
  Instant t{};
  EXPECT_EQ(r.pick_server({}, t), std::nullopt);
  EXPECT_EQ(r.pick_server({a, b}, t), a);
  r.on_probe_started(a, t);
  EXPECT_EQ(r.pick_server({a, b}, t + 1s), b);  // never asked beats asked
  r.on_probe_started(b, t + 10s);
  EXPECT_EQ(r.pick_server({a, b}, t + 89s), std::nullopt);
  EXPECT_EQ(r.pick_server({a, b}, t + 90s), a);
  EXPECT_EQ(r.pick_server({b, a}, t + 200s), a);  // the least recently asked
}

TEST(Reachability, ProbesOnlyGlobalDirectAddresses) {
  const std::vector<Multiaddr> listen = {
      addr("/ip4/127.0.0.1/tcp/4001"),
      addr("/ip4/10.0.0.5/tcp/4001"),
      addr("/ip4/192.0.2.7/tcp/4001"),
      addr("/ip4/11.77.0.10/tcp/4001"),
      addr("/ip4/11.77.0.10/tcp/4001/p2p/12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA"),
      addr("/ip4/11.77.0.10/udp/9092/quic-v1"),
      addr("/ip4/8.8.8.8/tcp/4001/p2p/12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA/p2p-circuit"),
      addr("/dns4/example.com/tcp/4001"),
  };
  std::vector<std::string> got;
  for (const Multiaddr& a : Reachability::probe_addresses(listen)) got.push_back(a.to_string());
  EXPECT_EQ(got, (std::vector<std::string>{"/ip4/11.77.0.10/tcp/4001", "/ip4/11.77.0.10/udp/9092/quic-v1"}));
}

}  // namespace reachability_test
}  // namespace kovra::p2p::autonat
