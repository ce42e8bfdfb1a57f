/*
 * Each plain record here is paired with a json_schema overload that ties JSON names to member
 * pointers, and one schema drives both reading and writing. The order of the fields in a schema
 * matters: it sets the positions of the array form and the key order of directly written text.
 * Member defaults do not make a field optional when reading; that takes std::optional or
 * Presence::defaulted.
 */
#pragma once

// Small records of the node-control and scout routes: four request bodies
// and three records answered by the node.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/int128.h"
#include "codec/json/record.h"
#include "wire/caller_texts.h"

namespace kovra::wire {

// Body of POST "/scout/penalty".
struct ScoutPenaltyUpdate {
  std::string peer_id;
  bool accepted = false;
  // An integer such as 1 is accepted and read as 1.0; the schema sets no range.
  double probability_bound = 0;
  // May be null or absent in an object, but the array form must still hold an element for it.
  std::optional<std::uint64_t> latency_ms;
  std::optional<std::string> reason;
  bool operator==(const ScoutPenaltyUpdate&) const = default;
};

constexpr auto json_schema(json::Tag<ScoutPenaltyUpdate>) {
  using R = ScoutPenaltyUpdate;
  using json::field;
  // Only reason is defaulted, so an array may stop before it: ["p", true, 0.5, null] reads, while
  // ["p", true, 0.5] fails for its length.
  return json::record<R>("ScoutPenaltyUpdate", field("peer_id", &R::peer_id),
                         field("accepted", &R::accepted),
                         field("probability_bound", &R::probability_bound),
                         field("latency_ms", &R::latency_ms),
                         field("reason", &R::reason, json::Presence::defaulted));
}

// Body of POST "/admin/api-keys"; no key asks the handler to make one.
struct AdminApiKeyRequest {
  // Kept exactly as sent: two spaces are a key, not the lack of one.
  std::optional<std::string> key;
  bool operator==(const AdminApiKeyRequest&) const = default;
};

constexpr auto json_schema(json::Tag<AdminApiKeyRequest>) {
  // With its only field defaulted, the empty array reads like the empty object, as no key.
  return json::record<AdminApiKeyRequest>(
      "AdminApiKeyRequest",
      json::field<json::OptionalText<kMaxApiKeyBytes>>("key", &AdminApiKeyRequest::key, json::Presence::defaulted));
}

// Body of POST "/node/toggle-participation".
struct ParticipationToggle {
  // The default serves records built in code; a body without the key fails with a missing field.
  bool enabled = false;
  bool operator==(const ParticipationToggle&) const = default;
};

constexpr auto json_schema(json::Tag<ParticipationToggle>) {
  return json::record<ParticipationToggle>("ParticipationToggle",
                                           json::field("enabled", &ParticipationToggle::enabled));
}

// Body of POST "/v1/pow/verify".
struct PowVerifyRequest {
  std::string peer_id;
  // Takes the whole unsigned 64-bit range up to 18446744073709551615; a fraction such as 1.5 is
  // refused.
  std::uint64_t nonce = 0;
  // Read as plain text, so decoding accepts an empty string.
  std::string hash_hex;
  bool operator==(const PowVerifyRequest&) const = default;
};

constexpr auto json_schema(json::Tag<PowVerifyRequest>) {
  using R = PowVerifyRequest;
  using json::field;
  // No field is optional here, so the array form needs exactly three elements.
  return json::record<R>("PowVerifyRequest", field("peer_id", &R::peer_id),
                         field("nonce", &R::nonce), field("hash_hex", &R::hash_hex));
}

// The current figures of one scout: written directly (compact, declared
// order, f32 digits) by POST "/scout/penalty", as a dynamic value (sorted,
// widened f32) by GET "/scout/penalty".
struct ScoutPeerStats {
  std::string peer_id;
  // Signed, because a score can be below zero.
  std::int32_t score = 0;
  std::uint32_t failures = 0;
  std::uint32_t accepted = 0;
  bool blackholed = false;
  // 0.55 has no exact float form: written directly it prints as 0.55, but widened to double it
  // shows as 0.550000011920929.
  float success_rate = 0;
  std::uint64_t p95_latency_ms = 0;
  // Written as null when empty; the key is not dropped.
  std::optional<std::string> last_reason;
  bool operator==(const ScoutPeerStats&) const = default;
};

constexpr auto json_schema(json::Tag<ScoutPeerStats>) {
  using R = ScoutPeerStats;
  using json::field;
  // Reordering these fields changes the directly written text, but not the sorted dynamic value.
  return json::record<R>("ScoutPeerStats", field("peer_id", &R::peer_id),
                         field("score", &R::score), field("failures", &R::failures),
                         field("accepted", &R::accepted), field("blackholed", &R::blackholed),
                         field("success_rate", &R::success_rate),
                         field("p95_latency_ms", &R::p95_latency_ms),
                         field("last_reason", &R::last_reason));
}

// Under "resource_policy" in GET "/node/status".
struct ResourcePolicy {
  // In a dynamic value the floats of this record are widened too: 0.85 appears as
  // 0.8500000238418579, while 0.5 is exact and stays short.
  float max_cpu_usage = 0;
  float max_gpu_usage = 0;
  bool idle_only_mode = false;
  float load_threshold_cutoff = 0;
  bool operator==(const ResourcePolicy&) const = default;
};

constexpr auto json_schema(json::Tag<ResourcePolicy>) {
  using R = ResourcePolicy;
  using json::field;
  return json::record<R>("ResourcePolicy", field("max_cpu_usage", &R::max_cpu_usage),
                         field("max_gpu_usage", &R::max_gpu_usage),
                         field("idle_only_mode", &R::idle_only_mode),
                         field("load_threshold_cutoff", &R::load_threshold_cutoff));
}

// One peer connection, a row of GET "/peers".
struct ConnectedPeer {
  std::string peer_id;
  // Wider than a JSON integer can be here: building the dynamic value fails with "number out of
  // range" once a time reaches 2^64.
  u128 connected_at = 0;
  u128 last_seen_at = 0;
  std::vector<std::string> addrs;
  bool verified = false;
  std::uint32_t handshake_failures = 0;
  bool operator==(const ConnectedPeer&) const = default;
};

constexpr auto json_schema(json::Tag<ConnectedPeer>) {
  using R = ConnectedPeer;
  using json::field;
  return json::record<R>("ConnectedPeer", field("peer_id", &R::peer_id),
                         field("connected_at", &R::connected_at),
                         field("last_seen_at", &R::last_seen_at), field("addrs", &R::addrs),
                         field("verified", &R::verified),
                         field("handshake_failures", &R::handshake_failures));
}

}  // namespace kovra::wire
