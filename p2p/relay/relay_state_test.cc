#include "p2p/relay/relay_state.h"

#include <gtest/gtest.h>

#include "p2p/core/keys.h"

namespace kovra::p2p::relay {
namespace relay_state_test {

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

  // Per IP: 60 requests from many peers behind one address, then one a
  // minute (with the share of reservations one address may hold lifted,
  // which is tested on its own below).
  Config lifted;
  lifted.max_reservations_per_ip = lifted.max_reservations;
  RelayState wide(lifted);
  for (int i = 0; i < 60; ++i) {
    ASSERT_EQ(wide.reserve(on_new_connection(fresh_peer(), ip4(7)), t0).status, Status::kOk) << i;
  }
  EXPECT_EQ(wide.reserve(on_new_connection(fresh_peer(), ip4(7)), t0).status, Status::kResourceLimitExceeded);
  EXPECT_EQ(wide.reserve(on_new_connection(fresh_peer(), ip4(8)), t0).status, Status::kOk);
  EXPECT_EQ(wide.reserve(on_new_connection(fresh_peer(), ip4(7)), t0 + minutes(1)).status, Status::kOk);
}

// A crowd of made-up peer ids leaves a bucket for each id it used; those
// say nothing once full again and are dropped by the sweep, while the
// buckets of sources still held back are kept and go on holding them.
TEST_F(RelayStateTest, RateBucketsAreDroppedOnceFullAndOnlyThen) {
  const Source busy = on_new_connection(fresh_peer(), ip4(200));
  for (int i = 0; i < 30; ++i) ASSERT_EQ(state.reserve(busy, t0).status, Status::kOk) << i;
  // 1,000 ids from 50 addresses, 20 from each, asking once.
  for (int i = 0; i < 1'000; ++i) {
    state.reserve(on_new_connection(fresh_peer(), ip4(static_cast<std::uint8_t>(i % 50))), t0);
  }
  EXPECT_EQ(state.rate_buckets(), 1'001u + 51u);
  state.expire(t0 + seconds(119));
  EXPECT_EQ(state.rate_buckets(), 1'001u + 51u);
  // One token of the crowd's ids comes back after 2 minutes: full again.
  state.expire(t0 + seconds(120));
  EXPECT_EQ(state.rate_buckets(), 1u + 51u);
  EXPECT_EQ(state.reserve(busy, t0 + seconds(120)).status, Status::kOk);
  EXPECT_EQ(state.reserve(busy, t0 + seconds(121)).status, Status::kResourceLimitExceeded);
  // The crowd's addresses gave 20 tokens of 60, back in 20 minutes; the
  // busy address 32, back 30 minutes after its refill at 2 minutes; the
  // busy peer 31, its last 30 back an hour after that refill.
  state.expire(t0 + minutes(20) - seconds(1));
  EXPECT_EQ(state.rate_buckets(), 2u + 50u);
  state.expire(t0 + minutes(20));
  EXPECT_EQ(state.rate_buckets(), 2u);
  state.expire(t0 + minutes(32));
  EXPECT_EQ(state.rate_buckets(), 1u);
  state.expire(t0 + minutes(62) - seconds(1));
  EXPECT_EQ(state.rate_buckets(), 1u);
  state.expire(t0 + minutes(62));
  EXPECT_EQ(state.rate_buckets(), 0u);
}

// Peer ids cost nothing to make: one address holds at most 16 of the 128
// reservations however many ids it brings, renewals of what it holds go
// on, and other addresses (and sources without one) are not affected.
TEST_F(RelayStateTest, OneAddressHoldsAtMostItsShareOfTheReservations) {
  std::vector<Source> held;
  for (int i = 0; i < 16; ++i) {
    held.push_back(on_new_connection(fresh_peer(), ip4(7)));
    ASSERT_EQ(state.reserve(held.back(), t0).status, Status::kOk) << i;
  }
  struct Case {
    const char* what;
    Source src;
    Status want;
    bool renewed;
  };
  const Case cases[] = {
      {"a new peer id from the full address", on_new_connection(fresh_peer(), ip4(7)), Status::kResourceLimitExceeded,
       false},
      {"a second connection of a holder", on_new_connection(held[0].peer, ip4(7)), Status::kResourceLimitExceeded,
       false},
      {"a renewal on a held connection", held[3], Status::kOk, true},
      {"a peer from another address", on_new_connection(fresh_peer(), ip4(8)), Status::kOk, false},
      {"a source without an address", on_new_connection(fresh_peer()), Status::kOk, false},
  };
  for (const Case& c : cases) {
    const auto out = state.reserve(c.src, t0 + seconds(1));
    EXPECT_EQ(out.status, c.want) << c.what;
    EXPECT_EQ(out.renewed, c.renewed) << c.what;
  }
  EXPECT_EQ(state.reservation_count(), 18u);
  // A reservation that ends frees the address's slot.
  state.connection_closed(held[5].connection);
  EXPECT_EQ(state.reserve(on_new_connection(fresh_peer(), ip4(7)), t0 + seconds(2)).status, Status::kOk);

  // 200 made-up ids from 3 addresses leave a fourth one room, and the
  // 128 in all still hold.
  RelayState fresh;
  std::size_t granted = 0;
  for (int i = 0; i < 200; ++i) {
    granted += fresh.reserve(on_new_connection(fresh_peer(), ip4(static_cast<std::uint8_t>(20 + i % 3))), t0).status ==
               Status::kOk;
  }
  EXPECT_EQ(granted, 48u);
  EXPECT_EQ(fresh.reserve(on_new_connection(fresh_peer(), ip4(99)), t0).status, Status::kOk);
  for (std::uint8_t a = 30; fresh.reservation_count() < 128; ++a) {
    for (int i = 0; i < 16; ++i) (void)fresh.reserve(on_new_connection(fresh_peer(), ip4(a)), t0);
  }
  EXPECT_EQ(fresh.reserve(on_new_connection(fresh_peer(), ip4(250)), t0).status, Status::kResourceLimitExceeded);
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

}  // namespace relay_state_test
}  // namespace kovra::p2p::relay
