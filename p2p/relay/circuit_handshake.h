#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <variant>

#include "core/error.h"
#include "p2p/core/peer_id.h"
#include "p2p/relay/circuit.pb.h"
#include "p2p/relay/protocol.h"

// The client's half of a circuit's set-up, without I/O: what we send a
// relay and what we make of its answers.
namespace kovra::p2p::relay {

// What a relay allows one circuit; an absent field (or 0 on the wire)
// means no limit.
struct CircuitLimit {
  std::optional<std::chrono::seconds> duration;
  std::optional<std::uint64_t> bytes;
  bool operator==(const CircuitLimit&) const = default;
};

CircuitLimit limit_of(const pb::Limit& limit);

// The hop CONNECT asking the relay for a circuit to target.
pb::HopMessage connect_request(const PeerId& target);

// The relay's answer to a CONNECT (none when nothing readable came): the
// circuit's limit when it agreed, else why not, the relay's status by name.
Result<CircuitLimit> read_connect_answer(const std::optional<pb::HopMessage>& answer);

// A relay's stop CONNECT: the peer that asked for the circuit and the limit.
struct StopRequest {
  PeerId src;
  CircuitLimit limit;
};

// The stop request in message, or the status to refuse it with.
std::variant<StopRequest, Status> read_stop_request(const std::optional<pb::StopMessage>& message);

pb::StopMessage stop_status(Status status);

}  // namespace kovra::p2p::relay
