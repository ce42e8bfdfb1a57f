#pragma once

// The answer form of a stored private-mesh group (GET "/private-mesh/groups"):
// json::to_json_value(group) gives the object with sorted keys
// api_key_hash, created_at_ms, label, node_pubkeys; a list of groups
// converts element by element and the first failure ("number out of
// range" for a created_at_ms above 2^64-1) fails the whole list.

#include "network/private_mesh.h"
#include "codec/json/record.h"

namespace kovra::network {

// Declared in the group's own namespace so that lookup finds it.
constexpr auto json_schema(json::Tag<PrivateMeshGroup>) {
  using G = PrivateMeshGroup;
  using json::field;
  return json::record<G>("PrivateMeshGroup", field("api_key_hash", &G::api_key_hash),
                         field("node_pubkeys", &G::node_pubkeys), field("label", &G::label),
                         field("created_at_ms", &G::created_at_ms));
}

}  // namespace kovra::network
