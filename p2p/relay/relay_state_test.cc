#include "p2p/relay/relay_state.h"

#include <gtest/gtest.h>

#include "p2p/core/keys.h"

namespace kovra::p2p::relay {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

PeerId fresh_peer() { return PeerId::from_public_key(Ed25519Keypair::generate().public_key()); }

Bytes ip4(std::uint8_t last) { return Bytes{10, 0, 0, last}; }

struct RelayStateTest : ::testing::Test {
  TimePoint t0 = TimePoint{} + std::chrono::hours(1000);
  RelayState state;
  ConnectionId next_conn = 1;

  // A new connection of peer; each connection's reservation counts apart.
  Source on_new_connection(const PeerId& peer, std::optional<Bytes> ip = std::nullopt) {
    return Source{peer, next_conn++, std::move(ip)};
  }
};

TEST(TokenBucket, CreditsWholePeriodsWithoutLosingTheRemainder) {
  const TimePoint t0{};
  TokenBucket b(RateLimit{2, seconds(10)}, t0);
  EXPECT_TRUE(b.try_take(t0));
  EXPECT_TRUE(b.try_take(t0));
  EXPECT_FALSE(b.try_take(t0 + seconds(9)));
  // 15 s in: one token, and the 5 s past that period still count.
  EXPECT_TRUE(b.try_take(t0 + seconds(15)));
  EXPECT_FALSE(b.try_take(t0 + seconds(19)));
  EXPECT_TRUE(b.try_take(t0 + seconds(20)));
  // A long pause fills it only to capacity.
  EXPECT_TRUE(b.full(t0 + std::chrono::hours(5)));
  EXPECT_TRUE(b.try_take(t0 + std::chrono::hours(5)));
  EXPECT_TRUE(b.try_take(t0 + std::chrono::hours(5)));
  EXPECT_FALSE(b.try_take(t0 + std::chrono::hours(5)));
}

TEST_F(RelayStateTest, AFifthReservationOfOnePeerIsRefusedButRenewalsAreNot) {
  const PeerId p = fresh_peer();
  std::vector<Source> conns;
  for (int i = 0; i < 4; ++i) {
    conns.push_back(on_new_connection(p));
    auto r = state.reserve(conns.back(), t0);
    ASSERT_EQ(r.status, Status::kOk);
    EXPECT_FALSE(r.renewed);
    EXPECT_EQ(r.expires, t0 + seconds(3600));
  }
  EXPECT_EQ(state.reserve(on_new_connection(p), t0).status, Status::kResourceLimitExceeded);
  // Asking again on a connection that holds one extends it.
  auto renewed = state.reserve(conns[0], t0 + minutes(30));
  EXPECT_EQ(renewed.status, Status::kOk);
  EXPECT_TRUE(renewed.renewed);
  EXPECT_EQ(renewed.expires, t0 + minutes(90));
  // Another peer is not affected; a closed connection frees its slot.
  EXPECT_EQ(state.reserve(on_new_connection(fresh_peer()), t0).status, Status::kOk);
  state.connection_closed(conns[1].connection);
  EXPECT_FALSE(state.holds_reservation(conns[1].connection));
  EXPECT_EQ(state.reserve(on_new_connection(p), t0).status, Status::kOk);
}

TEST_F(RelayStateTest, ReservationsAreCappedInAll) {
  for (int i = 0; i < 128; ++i) ASSERT_EQ(state.reserve(on_new_connection(fresh_peer()), t0).status, Status::kOk);
  EXPECT_EQ(state.reserve(on_new_connection(fresh_peer()), t0).status, Status::kResourceLimitExceeded);
  EXPECT_EQ(state.reservation_count(), 128u);
}

TEST_F(RelayStateTest, ReservationsRunOutAfterAnHour) {
  const PeerId p = fresh_peer();
  const Source src = on_new_connection(p);
  ASSERT_EQ(state.reserve(src, t0).status, Status::kOk);
  EXPECT_TRUE(state.expire(t0 + seconds(3599)).empty());
  EXPECT_EQ(state.open_circuit(on_new_connection(fresh_peer()), p, t0 + seconds(3599)).status, Status::kOk);
  // Past the hour it no longer admits circuits even before a sweep.
  EXPECT_EQ(state.open_circuit(on_new_connection(fresh_peer()), p, t0 + seconds(3600)).status,
            Status::kNoReservation);
  EXPECT_EQ(state.expire(t0 + seconds(3600)), std::vector<PeerId>{p});
  EXPECT_FALSE(state.holds_reservation(src.connection));
  // A new request on the same connection starts afresh.
  auto again = state.reserve(src, t0 + seconds(3700));
  EXPECT_EQ(again.status, Status::kOk);
  EXPECT_FALSE(again.renewed);
}

TEST_F(RelayStateTest, RequestsOfOneSourceAreRateLimitedByPeerAndByIp) {
  // Per peer: 30 requests, then one more every 2 minutes.
  const PeerId p = fresh_peer();
  const Source src = on_new_connection(p);
  for (int i = 0; i < 30; ++i) ASSERT_EQ(state.reserve(src, t0).status, Status::kOk) << i;
  EXPECT_EQ(state.reserve(src, t0).status, Status::kResourceLimitExceeded);
  EXPECT_EQ(state.reserve(src, t0 + seconds(119)).status, Status::kResourceLimitExceeded);
  EXPECT_EQ(state.reserve(src, t0 + seconds(120)).status, Status::kOk);
  EXPECT_EQ(state.reserve(src, t0 + seconds(121)).status, Status::kResourceLimitExceeded);
  // Circuit requests have buckets of their own: p may still ask for one.
  EXPECT_NE(state.open_circuit(src, fresh_peer(), t0).status, Status::kResourceLimitExceeded);

  // Per IP: 60 requests from many peers behind one address, then one a minute.
  for (int i = 0; i < 60; ++i) {
    ASSERT_EQ(state.reserve(on_new_connection(fresh_peer(), ip4(7)), t0).status, Status::kOk) << i;
  }
  EXPECT_EQ(state.reserve(on_new_connection(fresh_peer(), ip4(7)), t0).status, Status::kResourceLimitExceeded);
  EXPECT_EQ(state.reserve(on_new_connection(fresh_peer(), ip4(8)), t0).status, Status::kOk);
  EXPECT_EQ(state.reserve(on_new_connection(fresh_peer(), ip4(7)), t0 + minutes(1)).status, Status::kOk);
}

TEST_F(RelayStateTest, CircuitsNeedAReservationAndAreCappedPerPeerAndInAll) {
  const PeerId target = fresh_peer();
  EXPECT_EQ(state.open_circuit(on_new_connection(fresh_peer()), target, t0).status, Status::kNoReservation);
  const Source held = on_new_connection(target);
  ASSERT_EQ(state.reserve(held, t0).status, Status::kOk);

  // Four circuits may end at one peer, whoever opens them.
  std::vector<CircuitId> to_target;
  for (int i = 0; i < 4; ++i) {
    auto c = state.open_circuit(on_new_connection(fresh_peer()), target, t0);
    ASSERT_EQ(c.status, Status::kOk);
    EXPECT_EQ(c.dst_connection, held.connection);
    to_target.push_back(c.id);
  }
  EXPECT_EQ(state.open_circuit(on_new_connection(fresh_peer()), target, t0).status,
            Status::kResourceLimitExceeded);
  state.close_circuit(to_target[0]);
  EXPECT_EQ(state.open_circuit(on_new_connection(fresh_peer()), target, t0).status, Status::kOk);

  // Four may start at one peer.
  std::vector<PeerId> targets;
  for (int i = 0; i < 12; ++i) {
    targets.push_back(fresh_peer());
    ASSERT_EQ(state.reserve(on_new_connection(targets.back()), t0).status, Status::kOk);
  }
  const Source busy = on_new_connection(fresh_peer());
  for (int i = 0; i < 4; ++i) ASSERT_EQ(state.open_circuit(busy, targets[i], t0).status, Status::kOk);
  EXPECT_EQ(state.open_circuit(busy, targets[4], t0).status, Status::kResourceLimitExceeded);

  // Sixteen in all: 4 to target and 4 from busy are open; 8 more fill it.
  for (int i = 4; i < 12; ++i) {
    ASSERT_EQ(state.open_circuit(on_new_connection(fresh_peer()), targets[i], t0).status, Status::kOk) << i;
  }
  EXPECT_EQ(state.circuit_count(), 16u);
  EXPECT_EQ(state.open_circuit(on_new_connection(fresh_peer()), targets[11], t0).status,
            Status::kResourceLimitExceeded);
}

}  // namespace
}  // namespace kovra::p2p::relay
