/*
 * Turns circuit set-up messages into plain values and back. On the dialing side a CONNECT is built
 * for the target and the relay's answer becomes a limit or an error; on the receiving side a stop
 * request becomes its source and limit, or the status to send back through stop_status.
 */
#include "p2p/relay/circuit_handshake.h"

#include <string>

namespace kovra::p2p::relay {

CircuitLimit limit_of(const pb::Limit& limit) {
  CircuitLimit out;
  // Zeros are dropped field by field, so a limit of duration 120 and data 0 becomes 120 seconds
  // with no byte limit.
  if (limit.has_duration() && limit.duration() > 0) out.duration = std::chrono::seconds(limit.duration());
  if (limit.has_data() && limit.data() > 0) out.bytes = limit.data();
  return out;
}

pb::HopMessage connect_request(const PeerId& target) {
  pb::HopMessage msg;
  msg.set_type(pb::HopMessage::CONNECT);
  const Bytes& id = target.bytes();
  msg.mutable_peer()->set_id(std::string(id.begin(), id.end()));
  return msg;
}

Result<CircuitLimit> read_connect_answer(const std::optional<pb::HopMessage>& answer) {
  if (!answer) return Error("relay gave no readable answer to the circuit request");
  if (!answer->has_type() || answer->type() != pb::HopMessage::STATUS) {
    return Error("relay answered the circuit request with something other than a status");
  }
  // proto2 keeps a status number it does not know out of the field.
  if (!answer->has_status()) return Error("relay answered the circuit request without a known status");
  // Status and pb::Status must keep the same numbers: the cast carries the value across here, and
  // the other way in stop_status.
  const auto status = static_cast<Status>(answer->status());
  if (status != Status::kOk) return Error("relay refused the circuit: " + std::string(status_name(status)));
  return answer->has_limit() ? limit_of(answer->limit()) : CircuitLimit{};
}

std::variant<StopRequest, Status> read_stop_request(const std::optional<pb::StopMessage>& message) {
  if (!message || !message->has_type()) return Status::kMalformedMessage;
  // Tested before the peer, so a STATUS message without a peer is unexpected rather than
  // malformed.
  if (message->type() != pb::StopMessage::CONNECT) return Status::kUnexpectedMessage;
  if (!message->has_peer() || !message->peer().has_id()) return Status::kMalformedMessage;
  const std::string& raw = message->peer().id();
  auto src = PeerId::from_bytes(ByteView(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()));
  if (!src.ok()) return Status::kMalformedMessage;
  return StopRequest{std::move(src).value(), message->has_limit() ? limit_of(message->limit()) : CircuitLimit{}};
}

pb::StopMessage stop_status(Status status) {
  pb::StopMessage msg;
  msg.set_type(pb::StopMessage::STATUS);
  msg.set_status(static_cast<pb::Status>(status));
  return msg;
}

}  // namespace kovra::p2p::relay
