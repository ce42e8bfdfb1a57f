/*
 * Checks Reachability by feeding it hand-made answers and instants, so no network or real clock
 * takes part and a 15-minute wait costs nothing. Answers go in through on_probe_result with the IP
 * group spelled out, and the tests read back the status, confidence, reported changes and next
 * probe time. Server choice is tested apart: pick_server only reads, and on_probe_started must
 * follow it before the picked server counts as asked. Grouping and address filtering are checked
 * on parsed multiaddrs alone.
 */
#include "p2p/autonat/reachability.h"

#include <gtest/gtest.h>

#include <set>

#include "p2p/core/keys.h"
#include "p2p/testing/random_peer.h"

namespace kovra::p2p::autonat {
namespace reachability_test {

using namespace std::chrono_literals;

using p2p::testing::random_peer;
// Dereferences the parse result unchecked, so text must be a valid multiaddr.
Multiaddr addr(const char* text) { return *Multiaddr::parse(text); }

const Multiaddr kOurs = *Multiaddr::parse("/ip4/11.77.0.10/tcp/4001");

ProbeResult reached(const Multiaddr& a = kOurs) { return {ProbeResult::Kind::kReached, a}; }
// The address stays empty because it has a meaning for kReached only.
ProbeResult not_reached() { return {ProbeResult::Kind::kNotReached, {}}; }
ProbeResult no_answer() { return {ProbeResult::Kind::kNoAnswer, {}}; }

// Servers of distinct IP groups.
const IpGroup kA = "4:11.77.0.11", kB = "4:11.77.0.12", kC = "4:11.77.0.13", kD = "4:11.77.0.14";

TEST(Reachability, FirstProbeAfterBootDelayThenIntervalsByConfidence) {
  const Instant t0{};
  // The times expected below (15 s, 90 s, 15 min) and the threshold of three groups come from the
  // defaults in Config, so changing a default means changing this test.
  Reachability r(Config{}, t0);
  EXPECT_EQ(r.next_probe(), t0 + 15s);
  EXPECT_EQ(r.status(), NatStatus::unknown());

  // Not settled yet: probes every 90 s, and no status before three groups
  // agree.
  Instant t = t0 + 15s;
  // The three answers share one instant: agreement depends on how many groups answer, not on time
  // passing between them.
  EXPECT_FALSE(r.on_probe_result(reached(), kA, t).has_value());
  EXPECT_EQ(r.next_probe(), t + 90s);
  EXPECT_FALSE(r.on_probe_result(reached(), kB, t).has_value());
  EXPECT_EQ(r.status(), NatStatus::unknown());
  // Confidence counts the groups behind the status held, so it is still 0 here although two groups
  // already agree.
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
  // A fourth agreeing group would make 4 without the cap at confidence_max.
  r.on_probe_result(reached(), kD, t);
  EXPECT_EQ(r.confidence(), 3);

  // Answers that say nothing reschedule without touching the status.
  t += 15min;
  EXPECT_FALSE(r.on_probe_result(no_answer(), kA, t).has_value());
  EXPECT_EQ(r.confidence(), 3);
  EXPECT_EQ(r.next_probe(), t + 15min);
  // A skipped probe while settled also waits the long interval, not the 90 s retry.
  r.on_probe_skipped(t);
  EXPECT_EQ(r.next_probe(), t + 15min);
}

// Answers by server group, in order, and where they leave the status. A
// status needs three groups, each counted once by its latest answer, so
// one party, however many peer ids it answers under from one address and
// whatever it says, neither sets a status nor turns one.
TEST(Reachability, OnlyDistinctServerGroupsDecide) {
  const Multiaddr other = addr("/ip4/11.77.0.10/tcp/4101/ws");
  struct Answer {
    IpGroup group;
    ProbeResult result;
  };
  auto times = [](int n, Answer a) { return std::vector<Answer>(static_cast<std::size_t>(n), a); };
  // Joins runs of answers into one sequence, so a case can mix a repeated answer with single ones.
  auto join = [](std::vector<std::vector<Answer>> parts) {
    std::vector<Answer> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  struct Case {
    const char* name;
    std::vector<Answer> answers;
    NatStatus status;
    int confidence;
    // How many answers must report a change. This catches a status that flips and flips back,
    // which the final status alone would hide.
    int changes;
  };
  // With a threshold of 3 the window holds 2 * 3 - 1 = 5 groups, and the cases use at most four,
  // so no answer is pushed out by age. In the case where two of three turn, the groups behind
  // Public fall from 3 to 2 to 1, but Private has only two, so Public stands with confidence 1.
  // When the third turns as well, Private reaches 3 and a second change is reported.
  const Case cases[] = {
      {"one group says OK again and again", times(10, {kA, reached()}), NatStatus::unknown(), 0, 0},
      {"one group refuses again and again", times(10, {kA, not_reached()}), NatStatus::unknown(), 0, 0},
      {"one group says both", join({times(5, {kA, reached()}), times(5, {kA, not_reached()})}),
       NatStatus::unknown(), 0, 0},
      {"two groups agree", {{kA, reached()}, {kB, reached()}}, NatStatus::unknown(), 0, 0},
      {"three groups reach us", {{kA, reached()}, {kB, reached()}, {kC, reached()}}, NatStatus::public_(kOurs), 3, 1},
      {"three groups refuse", {{kA, not_reached()}, {kB, not_reached()}, {kC, not_reached()}},
       NatStatus::private_(), 3, 1},
      {"a lying group beside two refusals",
       join({times(4, {kA, reached()}), {{kB, not_reached()}, {kC, not_reached()}}}), NatStatus::unknown(), 0, 0},
      {"a lying group beside three refusals",
       {{kA, reached()}, {kB, not_reached()}, {kC, not_reached()}, {kD, not_reached()}}, NatStatus::private_(), 3,
       1},
      {"a settled status and a fourth group against it",
       join({{{kA, reached()}, {kB, reached()}, {kC, reached()}}, times(10, {kD, not_reached()})}),
       NatStatus::public_(kOurs), 3, 1},
      {"a group that changes its word counts once",
       join({{{kA, reached()}, {kB, reached()}, {kC, reached()}}, times(3, {kA, not_reached()})}),
       NatStatus::public_(kOurs), 2, 1},
      {"two of three turn against a settled status",
       {{kA, reached()}, {kB, reached()}, {kC, reached()}, {kA, not_reached()}, {kB, not_reached()}},
       NatStatus::public_(kOurs), 1, 1},
      {"three groups turn a settled status",
       {{kA, reached()}, {kB, reached()}, {kC, reached()}, {kA, not_reached()}, {kB, not_reached()},
        {kC, not_reached()}},
       NatStatus::private_(), 3, 2},
      {"answers that say nothing count for nothing", join({times(3, {kA, no_answer()}), {{kB, reached()}}}),
       NatStatus::unknown(), 0, 0},
      {"groups that reached other addresses of ours: the latest one",
       {{kA, reached()}, {kB, reached(other)}, {kC, reached(other)}}, NatStatus::public_(other), 3, 1},
      {"three groups reach us at a new address",
       {{kA, reached()}, {kB, reached()}, {kC, reached()}, {kA, reached(other)}, {kB, reached(other)},
        {kC, reached(other)}},
       NatStatus::public_(other), 3, 2},
      {"one group reaching us elsewhere does not move the address",
       join({{{kA, reached()}, {kB, reached()}, {kC, reached()}}, times(3, {kD, reached(other)})}),
       NatStatus::public_(kOurs), 3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh object per case, and one instant for all answers, so only their order matters.
    Reachability r(Config{}, Instant{});
    int changes = 0;
    NatStatus last = NatStatus::unknown();
    for (const Answer& a : c.answers) {
      if (auto change = r.on_probe_result(a.result, a.group, Instant{})) {
        // Changes must form a chain: the old status of one is the new status of the one before,
        // beginning with unknown.
        EXPECT_EQ(change->old_status, last);
        last = change->new_status;
        ++changes;
      }
    }
    EXPECT_EQ(r.status(), c.status);
    EXPECT_EQ(r.confidence(), c.confidence);
    EXPECT_EQ(changes, c.changes);
    // Holding a status is not enough to be settled: Public at confidence 2 or 1 is not.
    EXPECT_EQ(r.settled(), c.confidence == 3);
  }
}

// Peer ids behind one IPv4 address, or one IPv6 /64, are one group.
TEST(Reachability, ServerGroupsAreIpAddressesAndIpv6Slash64s) {
  // a6 and b6 share the first 64 bits, 2a01:4f8:1:2, and differ only below them; c6 differs in the
  // fourth 16-bit field, which still belongs to the /64.
  const Multiaddr a6 = addr("/ip6/2a01:4f8:1:2::10/tcp/4001"), b6 = addr("/ip6/2a01:4f8:1:2:ffff::11/tcp/4001");
  const Multiaddr c6 = addr("/ip6/2a01:4f8:1:3::10/tcp/4001");
  EXPECT_EQ(ip_group(a6), ip_group(b6));
  EXPECT_NE(ip_group(a6), ip_group(c6));
  EXPECT_NE(ip_group(addr("/ip4/11.77.0.11/tcp/1")), ip_group(addr("/ip4/11.77.0.12/tcp/1")));
  // Port and transport play no part in the group.
  EXPECT_EQ(ip_group(addr("/ip4/11.77.0.11/tcp/1")), ip_group(addr("/ip4/11.77.0.11/udp/2/quic-v1")));
  // An IPv4-mapped address must not give a host a second group beside its IPv4 one.
  EXPECT_EQ(ip_group(addr("/ip6/::ffff:11.77.0.11/tcp/1")), ip_group(addr("/ip4/11.77.0.11/tcp/1")));
  EXPECT_EQ(ip_group(addr("/dns4/example.com/tcp/1")), std::nullopt);
  // The IP in a relayed address is the relay's, so it cannot stand for the server's own group.
  EXPECT_EQ(ip_group(addr("/ip4/11.77.0.11/tcp/1/p2p/12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA/p2p-circuit")),
            std::nullopt);
}

TEST(Reachability, ServersAreNotAskedAgainWithinTheThrottlePeriod) {
  Reachability r(Config{}, Instant{});
  const PeerId a = random_peer(), b = random_peer();
  Instant t{};
  EXPECT_EQ(r.pick_server({}, t), std::nullopt);
  // Neither was asked yet, so the one listed first is taken.
  EXPECT_EQ(r.pick_server({a, b}, t), a);
  r.on_probe_started(a, t);
  EXPECT_EQ(r.pick_server({a, b}, t + 1s), b);  // never asked beats asked
  r.on_probe_started(b, t + 10s);
  // a was asked 89 s ago and b 79 s ago, both inside the 90 s period.
  EXPECT_EQ(r.pick_server({a, b}, t + 89s), std::nullopt);
  // The period ends at exactly 90 s: a is free again, while b was asked only 80 s ago.
  EXPECT_EQ(r.pick_server({a, b}, t + 90s), a);
  // Both are free by now, and a wins although listed second, so the time last asked outranks the
  // position in the list.
  EXPECT_EQ(r.pick_server({b, a}, t + 200s), a);  // the least recently asked

  // Past the throttle period a server is still known as asked: with
  // probes more frequent than the period, every connected server takes
  // its turn, not only the first ones.
  Config often;
  // Rounds run at 0, 2 and 4 s, so a server asked in one round is past its 1 s throttle in the
  // next. Only the memory of having been asked puts b and then c ahead of a; if it were lost after
  // 1 s, the first server would win again.
  often.throttle_server_period = 1s;
  often.retry_interval = 2s;
  Reachability s(often, Instant{});
  const PeerId c = random_peer();
  std::set<PeerId> asked;
  for (int round = 0; round < 3; ++round) {
    const Instant at = t + round * 2s;
    auto picked = s.pick_server({a, b, c}, at);
    // Stops the test here, since the next lines dereference picked.
    ASSERT_TRUE(picked.has_value());
    asked.insert(*picked);
    s.on_probe_started(*picked, at);
  }
  EXPECT_EQ(asked.size(), 3u);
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
  // Comparing whole vectors also checks that the listen order is kept.
  EXPECT_EQ(got, (std::vector<std::string>{"/ip4/11.77.0.10/tcp/4001", "/ip4/11.77.0.10/udp/9092/quic-v1"}));
}

}  // namespace reachability_test
}  // namespace kovra::p2p::autonat
