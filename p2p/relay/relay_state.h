#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "p2p/core/bytes.h"
#include "p2p/core/peer_id.h"
#include "p2p/relay/protocol.h"
#include "p2p/core/source_rate_limiter.h"
#include "p2p/swarm/types.h"

namespace kovra::p2p::relay {

using Clock = RateClock;
using TimePoint = Clock::time_point;

struct Config {
  std::size_t max_reservations = 128;
  std::size_t max_reservations_per_peer = 4;
  // Reservations held from one IP address (an IPv6 one by its /64), so
  // that peer ids made up on a few hosts cannot take every slot: an eighth
  // of the whole, which leaves room for seven other addresses at least.
  std::size_t max_reservations_per_ip = 16;
  std::chrono::seconds reservation_duration{3600};
  std::size_t max_circuits = 16;
  std::size_t max_circuits_per_peer = 4;
  std::chrono::seconds circuit_duration{120};
  // Bytes relayed in each direction of one circuit.
  std::uint64_t circuit_bytes = 131'072;
  // Each applies, separately, to reservation requests and to circuit
  // requests of one source.
  RateLimit per_peer{30, std::chrono::minutes(2)};
  RateLimit per_ip{60, std::chrono::minutes(1)};
  // Time for a hop request to arrive, and for the target to answer a
  // stop request.
  std::chrono::milliseconds handshake_timeout{10'000};
};

// Who sent a hop request: the peer, the connection it came on and that
// connection's remote address as a source key (source_address_key: an
// IPv4 address, an IPv6 /64; none for non-IP transports).
struct Source {
  PeerId peer;
  ConnectionId connection = 0;
  std::optional<Bytes> ip;
};

using CircuitId = std::uint64_t;

// The relay's bookkeeping without any I/O: which peers hold reservations
// on which connections until when, which circuits are open, and the rate
// limits of sources. The caller feeds it the time, so tests can run
// hours in microseconds.
//
// A reservation belongs to one connection: asking again on the same
// connection renews it, asking on another connection is one more
// reservation of that peer. A circuit counts against both its ends.
class RelayState {
 public:
  explicit RelayState(Config config = {});

  const Config& config() const { return config_; }

  struct ReserveOutcome {
    Status status = Status::kOk;
    bool renewed = false;
    TimePoint expires{};  // with kOk
  };
  ReserveOutcome reserve(const Source& src, TimePoint now);

  struct CircuitOutcome {
    Status status = Status::kOk;
    CircuitId id = 0;                 // with kOk; close_circuit() it when done
    ConnectionId dst_connection = 0;  // where dst holds its reservation
  };
  // A circuit from src to dst, which must hold a live reservation.
  CircuitOutcome open_circuit(const Source& src, const PeerId& dst, TimePoint now);
  void close_circuit(CircuitId id);

  // The connection closed: reservations made on it end.
  void connection_closed(ConnectionId connection);
  // Ends reservations that have run out and returns their peers, and
  // forgets rate-limit buckets that have filled up again.
  std::vector<PeerId> expire(TimePoint now);
  // Whether connection carries a reservation, which must keep it open.
  bool holds_reservation(ConnectionId connection) const;

  std::size_t reservation_count() const { return reservations_.size(); }
  std::size_t circuit_count() const { return circuits_.size(); }
  // Rate-limit buckets held, of peers and addresses, for both requests.
  std::size_t rate_buckets() const { return reserve_limits_.size() + circuit_limits_.size(); }

 private:
  struct Reservation {
    PeerId peer;
    std::optional<Bytes> ip;
    TimePoint expires;
  };
  struct Circuit {
    PeerId src;
    PeerId dst;
  };

  std::size_t reservations_of(const PeerId& peer) const;
  std::size_t reservations_from(const Bytes& ip) const;
  std::size_t circuits_of(const PeerId& peer) const;

  Config config_;
  SourceRateLimiter reserve_limits_;
  SourceRateLimiter circuit_limits_;
  std::map<ConnectionId, Reservation> reservations_;
  std::map<CircuitId, Circuit> circuits_;
  CircuitId next_circuit_ = 1;
};

}  // namespace kovra::p2p::relay
