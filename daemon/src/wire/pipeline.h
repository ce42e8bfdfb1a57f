#pragma once

// Records of the forward pipeline and the proof-of-work challenge.

#include <cstdint>
#include <optional>
#include <string>

#include "core/int128.h"
#include "network/tensor_json.h"
#include "network/tensor_types.h"
#include "codec/json/record.h"

namespace kovra::wire {

// Body of POST "/pipeline/forward", generic over the packet so that the
// body rules (required members, duplicates, array form) can be checked with
// a small packet of the test's own; the node uses PipelineForwardRequest.
template <class Packet, class PacketCodec = json::Codec<Packet>>
struct BasicPipelineForwardRequest {
  std::optional<std::string> model_id;
  std::uint32_t current_layer = 0;
  Packet packet{};
};

template <class Packet, class PacketCodec>
constexpr auto json_schema(json::Tag<BasicPipelineForwardRequest<Packet, PacketCodec>>) {
  using R = BasicPipelineForwardRequest<Packet, PacketCodec>;
  using json::field;
  return json::record<R>("PipelineForwardRequest", field("model_id", &R::model_id),
                         field("current_layer", &R::current_layer),
                         field<PacketCodec>("packet", &R::packet));
}

// The `packet` member goes through the activation's request-body reader, so
// an error inside it carries the member path ("packet.shape[1]: ...").
struct ActivationBodyCodec {
  static bool read(json::JsonReader& r, network::ForwardPassActivation& out) {
    return network::read_forward_pass_activation_body(r, out);
  }
  static void write(json::JsonWriter& w, const network::ForwardPassActivation& v) {
    json::Codec<network::ForwardPassActivation>::write(w, v);
  }
  static Status to_value(const network::ForwardPassActivation& v, json::JsonValue& out) {
    return json::Codec<network::ForwardPassActivation>::to_value(v, out);
  }
};

using PipelineForwardRequest =
    BasicPipelineForwardRequest<network::ForwardPassActivation, ActivationBodyCodec>;

// Names one forward step of one request.
struct RaceKey {
  std::string request_id;
  std::string step_id;
  bool operator==(const RaceKey&) const = default;
};

constexpr auto json_schema(json::Tag<RaceKey>) {
  return json::record<RaceKey>("RaceKey", json::field("request_id", &RaceKey::request_id),
                               json::field("step_id", &RaceKey::step_id));
}

// The winner of a forward race, answered by GET "/pipeline/pop-forward-result".
struct RaceResult {
  RaceKey key;
  std::string winner_peer_id;
  u128 accepted_at_ms = 0;
  double latency_ms = 0;
  bool operator==(const RaceResult&) const = default;
};

constexpr auto json_schema(json::Tag<RaceResult>) {
  using R = RaceResult;
  using json::field;
  return json::record<R>("RaceResult", field("key", &R::key),
                         field("winner_peer_id", &R::winner_peer_id),
                         field("accepted_at_ms", &R::accepted_at_ms),
                         field("latency_ms", &R::latency_ms));
}

// Answer of GET "/v1/pow/challenge".
struct PowChallenge {
  std::string challenge_bytes_hex;
  std::uint8_t difficulty = 0;
  u128 issued_at_ms = 0;
  u128 expires_at_ms = 0;
  bool accepts_captcha_bypass = false;
  bool operator==(const PowChallenge&) const = default;
};

constexpr auto json_schema(json::Tag<PowChallenge>) {
  using R = PowChallenge;
  using json::field;
  return json::record<R>("PowChallenge", field("challenge_bytes_hex", &R::challenge_bytes_hex),
                         field("difficulty", &R::difficulty),
                         field("issued_at_ms", &R::issued_at_ms),
                         field("expires_at_ms", &R::expires_at_ms),
                         field("accepts_captcha_bypass", &R::accepts_captcha_bypass));
}

}  // namespace kovra::wire
