/*
 * Decides whether the relay grants reservations and circuits, from two maps of what is held and
 * two rate limiters. Either request passes its limiter first and the caps after, so renewals and
 * requests that a cap then refuses go through the rate limits too. Opening a circuit looks up what
 * reserve() stored, but expire() and connection_closed() leave circuits alone: each one counts
 * until close_circuit() gets its id. A reservation that has run out can keep its slot until
 * expire() is called.
 */
#include "p2p/relay/relay_state.h"

#include <algorithm>

namespace kovra::p2p::relay {

std::string_view status_name(Status s) {
  switch (s) {
    case Status::kOk: return "OK";
    case Status::kReservationRefused: return "RESERVATION_REFUSED";
    case Status::kResourceLimitExceeded: return "RESOURCE_LIMIT_EXCEEDED";
    case Status::kPermissionDenied: return "PERMISSION_DENIED";
    case Status::kConnectionFailed: return "CONNECTION_FAILED";
    case Status::kNoReservation: return "NO_RESERVATION";
    case Status::kMalformedMessage: return "MALFORMED_MESSAGE";
    case Status::kUnexpectedMessage: return "UNEXPECTED_MESSAGE";
  }
  return "UNKNOWN";
}

namespace {

SourceRates rates_of(const Config& c) {
  SourceRates r;
  r.per_peer = c.per_peer;
  r.per_address = c.per_ip;
  return r;
}

}  // namespace

// Both limiters get the same rates but keep separate buckets, so 30 reservation requests take
// nothing from a peer's circuit requests.
RelayState::RelayState(Config config)
    : config_(config), reserve_limits_(rates_of(config)), circuit_limits_(rates_of(config)) {}

std::size_t RelayState::reservations_of(const PeerId& peer) const {
  return static_cast<std::size_t>(
      std::count_if(reservations_.begin(), reservations_.end(), [&](const auto& kv) { return kv.second.peer == peer; }));
}

// Sources without an address are not counted here, since an empty optional equals no Bytes value.
std::size_t RelayState::reservations_from(const Bytes& ip) const {
  return static_cast<std::size_t>(
      std::count_if(reservations_.begin(), reservations_.end(), [&](const auto& kv) { return kv.second.ip == ip; }));
}

std::size_t RelayState::circuits_of(const PeerId& peer) const {
  return static_cast<std::size_t>(std::count_if(circuits_.begin(), circuits_.end(), [&](const auto& kv) {
    return kv.second.src == peer || kv.second.dst == peer;
  }));
}

RelayState::ReserveOutcome RelayState::reserve(const Source& src, TimePoint now) {
  ReserveOutcome out;
  if (!reserve_limits_.admit(src.peer, src.ip, now)) {
    out.status = Status::kResourceLimitExceeded;
    return out;
  }
  const TimePoint expires = now + config_.reservation_duration;
  auto it = reservations_.find(src.connection);
  // A renewal takes no new slot and so skips the caps: a peer holding 4 of 4 can still extend each
  // of them. An entry of a different peer on this connection does not qualify and is erased below.
  if (it != reservations_.end() && it->second.peer == src.peer && it->second.expires > now) {
    it->second.expires = expires;
    out.renewed = true;
    out.expires = expires;
    return out;
  }
  // An expired reservation on this connection that no sweep has removed
  // yet is replaced, not counted.
  if (it != reservations_.end()) reservations_.erase(it);
  // The new entry is not in the map yet, hence >=: with 3 held the peer's fourth passes, with 4
  // the fifth is refused.
  if (reservations_.size() >= config_.max_reservations ||
      reservations_of(src.peer) >= config_.max_reservations_per_peer ||
      (src.ip && reservations_from(*src.ip) >= config_.max_reservations_per_ip)) {
    out.status = Status::kResourceLimitExceeded;
    return out;
  }
  reservations_.emplace(src.connection, Reservation{src.peer, src.ip, expires});
  out.expires = expires;
  return out;
}

RelayState::CircuitOutcome RelayState::open_circuit(const Source& src, const PeerId& dst, TimePoint now) {
  CircuitOutcome out;
  if (!circuit_limits_.admit(src.peer, src.ip, now)) {
    out.status = Status::kResourceLimitExceeded;
    return out;
  }
  // The newest live reservation of dst: its latest connection is the one
  // most likely still up.
  const Reservation* found = nullptr;
  for (const auto& [conn, r] : reservations_) {
    // Liveness is the exact opposite of the test in expire(): a reservation of 3600 s serves at
    // second 3599 and not at 3600. With dst live on connections 3 and 7, 7 is chosen; once 7 has
    // run out, 3 is.
    if (r.peer == dst && r.expires > now && (!found || conn > out.dst_connection)) {
      found = &r;
      out.dst_connection = conn;
    }
  }
  if (!found) {
    out.status = Status::kNoReservation;
    return out;
  }
  if (circuits_.size() >= config_.max_circuits || circuits_of(src.peer) >= config_.max_circuits_per_peer ||
      circuits_of(dst) >= config_.max_circuits_per_peer) {
    out.status = Status::kResourceLimitExceeded;
    return out;
  }
  out.id = next_circuit_++;
  circuits_.emplace(out.id, Circuit{src.peer, dst});
  return out;
}

void RelayState::close_circuit(CircuitId id) { circuits_.erase(id); }

void RelayState::connection_closed(ConnectionId connection) { reservations_.erase(connection); }

std::vector<PeerId> RelayState::expire(TimePoint now) {
  std::vector<PeerId> gone;
  for (auto it = reservations_.begin(); it != reservations_.end();) {
    if (it->second.expires <= now) {
      // One entry per ended reservation, so a peer may appear more than once.
      gone.push_back(it->second.peer);
      it = reservations_.erase(it);
    } else {
      ++it;
    }
  }
  reserve_limits_.prune(now);
  circuit_limits_.prune(now);
  return gone;
}

bool RelayState::holds_reservation(ConnectionId connection) const { return reservations_.count(connection) != 0; }

}  // namespace kovra::p2p::relay
