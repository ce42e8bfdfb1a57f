#include "p2p/core/memory_scope.h"

#include <gtest/gtest.h>

#include <vector>

#include "p2p/core/keys.h"
#include "p2p/core/remote_memory.h"

namespace kovra::p2p {
namespace memory_scope_test {

// A reservation counts at every level, and the fullest level refuses it
// whole: nothing is taken anywhere when one level has no room.
TEST(MemoryScope, TheFullestLevelRefusesAndNothingIsTakenElsewhere) {
  auto all = MemoryScope::root("all", 100);
  auto peer = MemoryScope::child(all, "peer", 60);
  auto conn_a = MemoryScope::child(peer, "a", 50);
  auto conn_b = MemoryScope::child(peer, "b", 50);
  auto other = MemoryScope::child(all, "other", 60);

  MemoryReservation a(conn_a, 30), b(conn_b), c(other);
  EXPECT_TRUE(a.try_grow(30));
  EXPECT_FALSE(a.try_grow(1)) << "the holder's own cap";
  EXPECT_FALSE(b.try_grow(31)) << "the peer's 60 is the fullest level";
  EXPECT_EQ(conn_b->used(), 0u);
  EXPECT_EQ(all->used(), 30u);
  EXPECT_TRUE(b.try_grow(30));
  EXPECT_FALSE(c.try_grow(41)) << "the node's 100 is the fullest level now";
  EXPECT_TRUE(c.try_grow(40));
  EXPECT_EQ(all->used(), 100u);
  EXPECT_EQ(peer->available(), 0u);

  a.reset();
  EXPECT_EQ(peer->used(), 30u);
  EXPECT_EQ(all->used(), 70u);
  EXPECT_EQ(all->peak(), 100u);
  EXPECT_GE(peer->refusals(), 1u);
  {
    MemoryReservation moved = std::move(b);
    EXPECT_EQ(moved.size(), 30u);
    EXPECT_TRUE(moved.resize(10));
    EXPECT_EQ(conn_b->used(), 10u);
  }
  EXPECT_EQ(all->used(), 40u) << "a reservation gives back what it holds when it ends";
}

// Optional growth leaves a quarter of every level to what is required.
TEST(MemoryScope, OptionalGrowthLeavesAQuarterForRequiredReservations) {
  auto all = MemoryScope::root("all", 400);
  auto conn = MemoryScope::child(all, "conn", MemoryScope::kUnlimited);
  MemoryReservation bulk(conn), first_window(conn);
  EXPECT_FALSE(bulk.try_grow(301, MemoryNeed::kOptional));
  EXPECT_TRUE(bulk.try_grow(300, MemoryNeed::kOptional));
  EXPECT_EQ(conn->available(MemoryNeed::kOptional), 0u);
  EXPECT_TRUE(first_window.try_grow(100, MemoryNeed::kRequired));
}

// A peer's scope spans its connections and goes when the last one does.
TEST(RemoteMemory, APeersConnectionsShareItsScopeWhichEndsWithThem) {
  RemoteMemory memory(RemoteMemoryLimits{.in_all = 1000, .per_peer = 300, .per_connection = 200});
  const PeerId peer = PeerId::from_public_key(Ed25519Keypair::generate().public_key());
  {
    MemoryReservation r1(memory.connection_scope(peer)), r2(memory.connection_scope(peer));
    EXPECT_TRUE(r1.try_grow(200));
    EXPECT_FALSE(r1.try_grow(1));
    EXPECT_FALSE(r2.try_grow(101)) << "both connections count against the peer's 300";
    EXPECT_TRUE(r2.try_grow(100));
    EXPECT_EQ(memory.in_all().used(), 300u);
    ASSERT_NE(memory.peer_scope(peer), nullptr);
  }
  EXPECT_EQ(memory.peer_scope(peer), nullptr);
  EXPECT_EQ(memory.in_all().used(), 0u);
  EXPECT_EQ(memory.peers_held(), 0u) << "a departed peer's entry goes with it, with no new connection to sweep it";
}

// A scope may outlive the node's accounting (a stream torn down late):
// it still counts in its own tree and leaves the gone maps alone.
TEST(RemoteMemory, AScopeThatOutlivesTheAccountingEndsCleanly) {
  std::shared_ptr<MemoryScope> late;
  {
    RemoteMemory memory;
    late = memory.connection_scope(PeerId::from_public_key(Ed25519Keypair::generate().public_key()),
                                   Bytes{127, 0, 0, 9});
    EXPECT_EQ(memory.peers_held(), 1u);
    EXPECT_EQ(memory.addresses_held(), 1u);
  }
  MemoryReservation r(late);
  EXPECT_TRUE(r.try_grow(100));
}

// Peers at one address share its scope whatever their ids: past it their
// new reservations are refused while a peer elsewhere still gets room, and
// the node's total counts each byte once.
TEST(RemoteMemory, PeersAtOneAddressShareItsScopeAndOthersKeepRoom) {
  RemoteMemory memory(RemoteMemoryLimits{.in_all = 1000, .per_peer = 300, .per_connection = 200, .per_address = 250});
  const Bytes crowded{127, 0, 0, 2}, elsewhere{127, 0, 0, 3};
  const auto new_peer = [] { return PeerId::from_public_key(Ed25519Keypair::generate().public_key()); };
  {
    std::vector<MemoryReservation> crowd;
    std::size_t taken = 0;
    for (int i = 0; i < 8; ++i) {
      crowd.emplace_back(memory.connection_scope(new_peer(), crowded));
      if (crowd.back().try_grow(100)) taken += 100;
    }
    EXPECT_EQ(taken, 200u) << "a third 100 would pass the address's 250";
    MemoryReservation crowd_rest(memory.connection_scope(new_peer(), crowded));
    EXPECT_TRUE(crowd_rest.try_grow(50));
    EXPECT_FALSE(crowd_rest.try_grow(1));
    auto share = memory.address_scope(crowded);
    ASSERT_NE(share, nullptr);
    EXPECT_EQ(share->used(), 250u);
    EXPECT_GE(share->refusals(), 6u);
    EXPECT_EQ(memory.in_all().refusals(), 0u) << "the address's share refused, not the total";

    MemoryReservation other(memory.connection_scope(new_peer(), elsewhere));
    EXPECT_TRUE(other.try_grow(200));
    MemoryReservation no_address(memory.connection_scope(new_peer()));
    EXPECT_TRUE(no_address.try_grow(200)) << "a connection without an address counts in no share";
    EXPECT_EQ(memory.in_all().used(), 650u) << "counted once in the total";
    EXPECT_EQ(memory.connection_scope(new_peer(), crowded)->available(), 0u);
  }
  EXPECT_EQ(memory.address_scope(crowded), nullptr) << "the share goes with its last connection";
  EXPECT_EQ(memory.in_all().used(), 0u);
  EXPECT_EQ(memory.peers_held(), 0u);
  EXPECT_EQ(memory.addresses_held(), 0u);
}

}  // namespace memory_scope_test
}  // namespace kovra::p2p
