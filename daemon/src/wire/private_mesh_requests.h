/*
 * Describes the JSON bodies for registering, deregistering and routing as plain structs, each
 * paired with a json_schema overload. The codec finds the overload through the json::Tag argument,
 * so it must stay in the struct's namespace. The order of the fields in a schema is also their
 * position in the array form, so moving one changes which arrays read.
 */
#pragma once

// Request bodies of the private-mesh routes. The stored groups and their
// answer form belong to the private-mesh registry.

#include <optional>
#include <string>
#include <vector>

#include "codec/json/record.h"
#include "wire/caller_texts.h"

namespace kovra::wire {

struct PrivateMeshRegisterRequest {
  std::string api_key;
  std::string node_pubkey_hex;
  // Null gives nullopt, and so does a missing member in the object form. The array form still
  // needs the slot: `["k", "n", null]` reads, `["k", "n"]` does not.
  std::optional<std::string> label;
  bool operator==(const PrivateMeshRegisterRequest&) const = default;
};

constexpr auto json_schema(json::Tag<PrivateMeshRegisterRequest>) {
  using R = PrivateMeshRegisterRequest;
  using json::field;
  return json::record<R>("PrivateMeshRegisterRequest", field("api_key", &R::api_key),
                         field<json::Text<kMaxMeshMemberBytes>>("node_pubkey_hex", &R::node_pubkey_hex),
                         field<json::OptionalText<kMaxMeshLabelBytes>>("label", &R::label));
}

struct PrivateMeshDeregisterRequest {
  std::string api_key;
  std::string node_pubkey_hex;
  bool operator==(const PrivateMeshDeregisterRequest&) const = default;
};

constexpr auto json_schema(json::Tag<PrivateMeshDeregisterRequest>) {
  using R = PrivateMeshDeregisterRequest;
  using json::field;
  return json::record<R>("PrivateMeshDeregisterRequest", field("api_key", &R::api_key),
                         field<json::Text<kMaxMeshMemberBytes>>("node_pubkey_hex", &R::node_pubkey_hex));
}

// A missing connected_peers is an empty list; null is a type error.
struct PrivateMeshRouteRequest {
  std::string api_key;
  // Being defaulted, this last slot may also be left off the array form, so `["k"]` reads as an
  // empty list.
  std::vector<std::string> connected_peers;
  bool operator==(const PrivateMeshRouteRequest&) const = default;
};

constexpr auto json_schema(json::Tag<PrivateMeshRouteRequest>) {
  using R = PrivateMeshRouteRequest;
  using json::field;
  return json::record<R>("PrivateMeshRouteRequest", field("api_key", &R::api_key),
                         field<json::ListOf<json::Text<kMaxMeshMemberBytes>>>(
                             "connected_peers", &R::connected_peers, json::Presence::defaulted));
}

}  // namespace kovra::wire
