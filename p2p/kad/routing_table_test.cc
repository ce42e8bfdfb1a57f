/*
 * Checks the bucket rules of RoutingTable with made-up times, so a 60 s wait costs nothing. Tests
 * about full buckets draw their peers from far_peers(), which puts them all in one bucket, and the
 * fixture's table holds four entries per bucket so that four updates fill it. From there the tests
 * disconnect, reconnect or remove a peer and watch what becomes of the fifth one waiting. The
 * remaining tests cover refusals, address lists and the order of closest().
 */
#include "p2p/kad/routing_table.h"

#include <gtest/gtest.h>

#include "p2p/core/keys.h"
#include "p2p/testing/random_peer.h"

namespace kovra::p2p::kad {
namespace routing_table_test {

using namespace std::chrono_literals;

using p2p::testing::random_peer;
const Multiaddr kAddr = *Multiaddr::parse("/ip4/10.0.0.1/tcp/4001");

class RoutingTableTest : public ::testing::Test {
 protected:
  // Peers that all fall into bucket 255 of local (the far half).
  std::vector<PeerId> far_peers(std::size_t n) {
    std::vector<PeerId> out;
    // Draws until enough fit. About half of all random peers land in bucket 255, so six take
    // around twelve draws.
    while (out.size() < n) {
      PeerId p = random_peer();
      if (table.local_key().distance(Key::from_peer(p)).bucket_index() == 255) out.push_back(p);
    }
    return out;
  }
  PeerId local = random_peer();
  RoutingTable table{local, 4, 60s};
};

TEST_F(RoutingTableTest, FullBucketQueuesAPeerBehindADisconnectedEntry) {
  // Four fill the bucket, the fifth waits and the sixth is refused.
  auto peers = far_peers(6);
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(std::holds_alternative<routing_update::Inserted>(table.update(peers[i], kAddr, true, Instant(0))));
  }
  // All connected: no room and nobody to replace.
  EXPECT_TRUE(std::holds_alternative<routing_update::Refused>(table.update(peers[4], kAddr, true, Instant(0))));
  // Moves peers[1] ahead of the three connected peers, which makes it the one to replace.
  table.set_disconnected(peers[1]);
  auto u = table.update(peers[4], kAddr, true, Instant(1000));
  ASSERT_TRUE(std::holds_alternative<routing_update::Pending>(u));
  EXPECT_EQ(std::get<routing_update::Pending>(u).disconnected, peers[1]);
  // One waiting entry per bucket.
  EXPECT_TRUE(std::holds_alternative<routing_update::Refused>(table.update(peers[5], kAddr, true, Instant(1000))));

  // Queued at 1000 with a 60000 ms timeout, so the deadline is 61000. One millisecond earlier
  // nothing may move.
  EXPECT_TRUE(table.apply_pending(Instant(60'999)).empty());
  auto applied = table.apply_pending(Instant(61'000));
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(applied[0].inserted.peer, peers[4]);
  EXPECT_EQ(applied[0].evicted, peers[1]);
  EXPECT_EQ(table.find(peers[1]), nullptr);
  EXPECT_NE(table.find(peers[4]), nullptr);
  EXPECT_EQ(table.size(), 4u);
}

TEST_F(RoutingTableTest, ReconnectedOldestKeepsItsPlace) {
  auto peers = far_peers(5);
  for (int i = 0; i < 4; ++i) table.update(peers[i], kAddr, true, Instant(0));
  table.set_disconnected(peers[0]);
  ASSERT_TRUE(std::holds_alternative<routing_update::Pending>(table.update(peers[4], kAddr, true, Instant(0))));
  // No address is needed, as peers[0] is already an entry. Reconnecting sends it to the back and
  // leaves peers[1], also connected, at the front.
  table.update(peers[0], std::nullopt, true, Instant(10));
  // Long past the deadline, but the front is connected, so the waiting peer is dropped and nothing
  // is reported.
  EXPECT_TRUE(table.apply_pending(Instant(120'000)).empty());
  EXPECT_NE(table.find(peers[0]), nullptr);
  EXPECT_EQ(table.find(peers[4]), nullptr);
}

TEST_F(RoutingTableTest, RemovalLetsTheWaitingEntryIn) {
  auto peers = far_peers(5);
  for (int i = 0; i < 4; ++i) table.update(peers[i], kAddr, false, Instant(0));
  ASSERT_TRUE(std::holds_alternative<routing_update::Pending>(table.update(peers[4], kAddr, false, Instant(0))));
  // Removes a peer from the middle, not the front that peers[4] was queued behind: any free place
  // will do, and apply_pending() is not needed.
  EXPECT_TRUE(table.remove(peers[2]));
  EXPECT_NE(table.find(peers[4]), nullptr);
  EXPECT_EQ(table.size(), 4u);
}

TEST_F(RoutingTableTest, RefusesItselfAndPeersWithoutAddress) {
  EXPECT_TRUE(std::holds_alternative<routing_update::Refused>(table.update(local, kAddr, true, Instant(0))));
  // This peer's bucket is empty, so the missing address is the sole reason to refuse it.
  EXPECT_TRUE(std::holds_alternative<routing_update::Refused>(
      table.update(random_peer(), std::nullopt, true, Instant(0))));
  EXPECT_TRUE(table.empty());
}

TEST_F(RoutingTableTest, AddressesAccumulateWithoutRepeats) {
  PeerId p = random_peer();
  const Multiaddr other = *Multiaddr::parse("/ip4/10.0.0.2/tcp/4001");
  table.update(p, kAddr, false, Instant(0));
  EXPECT_TRUE(std::holds_alternative<routing_update::Updated>(table.update(p, other, false, Instant(0))));
  // Naming kAddr again neither adds a copy nor moves it behind other.
  table.update(p, kAddr, false, Instant(0));
  EXPECT_EQ(table.find(p)->addresses, (std::vector<Multiaddr>{kAddr, other}));
}

TEST_F(RoutingTableTest, ClosestIsSortedByDistanceToTheTarget) {
  RoutingTable big(local, 20, 60s);
  std::vector<PeerId> all;
  // About half of the 100 fall into bucket 255, which keeps 20, so the table ends up with fewer
  // than 100 entries.
  for (int i = 0; i < 100; ++i) {
    all.push_back(random_peer());
    big.update(all.back(), kAddr, false, Instant(0));
  }
  const Key target = Key::from_bytes(as_bytes("target"));
  auto closest = big.closest(target, 10);
  ASSERT_EQ(closest.size(), 10u);
  // Asking for more than the table holds takes the full-sort path, which checks the partial sort
  // used for 10. Comparing pointers works because the table does not change between the calls.
  std::vector<const RoutingEntry*> every = big.closest(target, 1000);
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(closest[i], every[i]);
  for (std::size_t i = 1; i < every.size(); ++i) {
    // Strictly less, since different keys cannot be equally far from one target.
    EXPECT_LT(every[i - 1]->key.distance(target), every[i]->key.distance(target));
  }
}


// A peer that keeps naming new addresses for itself keeps only its most
// recent ones in its entry.
TEST_F(RoutingTableTest, AnEntryKeepsItsMostRecentAddresses) {
  RoutingTable t(local, 20, 60s);
  const PeerId p = random_peer();
  constexpr int kNamed = 40;
  for (int i = 0; i < kNamed; ++i) {
    t.update(p, *Multiaddr::parse("/ip4/10.0.0.9/tcp/" + std::to_string(5000 + i)), true, Instant(0));
  }
  const RoutingEntry* e = t.find(p);
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(e->addresses.size(), RoutingTable::kMaxAddresses);
  EXPECT_EQ(e->addresses.back(), *Multiaddr::parse("/ip4/10.0.0.9/tcp/" + std::to_string(5000 + kNamed - 1)));
  // Ports run from 5000 to 5039; with 16 kept, the oldest left is 5000 + 40 - 16 = 5024.
  EXPECT_EQ(e->addresses.front(),
            *Multiaddr::parse("/ip4/10.0.0.9/tcp/" + std::to_string(5000 + kNamed - RoutingTable::kMaxAddresses)));
}

}  // namespace routing_table_test
}  // namespace kovra::p2p::kad
