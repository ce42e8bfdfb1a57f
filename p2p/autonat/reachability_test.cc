#include "p2p/autonat/reachability.h"

#include <gtest/gtest.h>

#include "p2p/core/keys.h"
#include "p2p/testing/random_peer.h"

namespace kovra::p2p::autonat {
namespace {

using namespace std::chrono_literals;

using p2p::testing::random_peer;
Multiaddr addr(const char* text) { return *Multiaddr::parse(text); }

const Multiaddr kOurs = *Multiaddr::parse("/ip4/11.77.0.10/tcp/4001");

ProbeResult reached(const Multiaddr& a = kOurs) { return {ProbeResult::Kind::kReached, a}; }
ProbeResult not_reached() { return {ProbeResult::Kind::kNotReached, {}}; }
ProbeResult no_answer() { return {ProbeResult::Kind::kNoAnswer, {}}; }

// Servers of distinct IP groups.
const IpGroup kA = "4:11.77.0.11", kB = "4:11.77.0.12", kC = "4:11.77.0.13", kD = "4:11.77.0.14";

TEST(Reachability, FirstProbeAfterBootDelayThenIntervalsByConfidence) {
  const Instant t0{};
  Reachability r(Config{}, t0);
  EXPECT_EQ(r.next_probe(), t0 + 15s);
  EXPECT_EQ(r.status(), NatStatus::unknown());

  // Not settled yet: probes every 90 s, and no status before three groups
  // agree.
  Instant t = t0 + 15s;
  EXPECT_FALSE(r.on_probe_result(reached(), kA, t).has_value());
  EXPECT_EQ(r.next_probe(), t + 90s);
  EXPECT_FALSE(r.on_probe_result(reached(), kB, t).has_value());
  EXPECT_EQ(r.status(), NatStatus::unknown());
  EXPECT_EQ(r.confidence(), 0);
  auto change = r.on_probe_result(reached(), kC, t);
  ASSERT_TRUE(change.has_value());
  EXPECT_EQ(change->old_status, NatStatus::unknown());
  EXPECT_EQ(change->new_status, NatStatus::public_(kOurs));
  // Three agreeing groups settle it: now every 15 minutes, and no more
  // confidence than the maximum.
  EXPECT_TRUE(r.settled());
  EXPECT_EQ(r.confidence(), 3);
  EXPECT_EQ(r.next_probe(), t + 15min);
  r.on_probe_result(reached(), kD, t);
  EXPECT_EQ(r.confidence(), 3);

  // Answers that say nothing reschedule without touching the status.
  t += 15min;
  EXPECT_FALSE(r.on_probe_result(no_answer(), kA, t).has_value());
  EXPECT_EQ(r.confidence(), 3);
  EXPECT_EQ(r.next_probe(), t + 15min);
  r.on_probe_skipped(t);
  EXPECT_EQ(r.next_probe(), t + 15min);
}

// One party answers from one IP group under as many peer ids as it likes:
// its latest answer is one vote, so it neither sets a status nor, once one
// is set, turns it.
TEST(Reachability, OneIpGroupNeverDecidesTheStatus) {
  Reachability r(Config{}, Instant{});
  Instant t{};
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(r.on_probe_result(reached(), kA, t).has_value());
  EXPECT_EQ(r.status(), NatStatus::unknown());
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(r.on_probe_result(not_reached(), kA, t).has_value());
  EXPECT_EQ(r.status(), NatStatus::unknown());

  ASSERT_FALSE(r.on_probe_result(reached(), kB, t).has_value());
  ASSERT_FALSE(r.on_probe_result(reached(), kC, t).has_value());
  ASSERT_TRUE(r.on_probe_result(reached(), kD, t).has_value());
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(r.on_probe_result(not_reached(), kA, t).has_value());
  EXPECT_EQ(r.status(), NatStatus::public_(kOurs));
  EXPECT_TRUE(r.settled());

  // IPv6 servers count by their /64.
  const Multiaddr a6 = addr("/ip6/2a01:4f8:1:2::10/tcp/4001"), b6 = addr("/ip6/2a01:4f8:1:2:ffff::11/tcp/4001");
  const Multiaddr c6 = addr("/ip6/2a01:4f8:1:3::10/tcp/4001");
  EXPECT_EQ(ip_group(a6), ip_group(b6));
  EXPECT_NE(ip_group(a6), ip_group(c6));
  EXPECT_NE(ip_group(addr("/ip4/11.77.0.11/tcp/1")), ip_group(addr("/ip4/11.77.0.12/tcp/1")));
  EXPECT_EQ(ip_group(addr("/ip4/11.77.0.11/tcp/1")), ip_group(addr("/ip4/11.77.0.11/udp/2/quic-v1")));
  EXPECT_EQ(ip_group(addr("/dns4/example.com/tcp/1")), std::nullopt);
}

TEST(Reachability, ContraryAnswersFromEnoughGroupsFlipTheStatus) {
  Reachability r(Config{}, Instant{});
  Instant t{};
  for (const IpGroup& g : {kA, kB, kC}) r.on_probe_result(reached(), g, t);
  ASSERT_EQ(r.confidence(), 3);

  EXPECT_FALSE(r.on_probe_result(not_reached(), kA, t).has_value());
  EXPECT_EQ(r.confidence(), 2);
  EXPECT_EQ(r.next_probe(), t + 90s);  // unsettled again
  EXPECT_FALSE(r.on_probe_result(not_reached(), kB, t).has_value());
  EXPECT_EQ(r.confidence(), 1);
  EXPECT_TRUE(r.status().is_public());

  auto change = r.on_probe_result(not_reached(), kC, t);
  ASSERT_TRUE(change.has_value());
  EXPECT_EQ(change->old_status, NatStatus::public_(kOurs));
  EXPECT_EQ(change->new_status, NatStatus::private_());
  EXPECT_TRUE(r.settled());

  // Groups that reached us at other addresses of ours agree that we are
  // public: the status takes the latest one.
  Reachability s(Config{}, Instant{});
  const Multiaddr other = addr("/ip4/11.77.0.10/tcp/4101/ws");
  s.on_probe_result(reached(), kA, t);
  s.on_probe_result(reached(other), kB, t);
  auto moved = s.on_probe_result(reached(other), kC, t);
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

}  // namespace
}  // namespace kovra::p2p::autonat
