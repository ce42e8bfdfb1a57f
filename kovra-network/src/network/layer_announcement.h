#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/int128.h"
#include "codec/json/record.h"

namespace kovra::network {

// One peer's advertisement of a hosted layer range. The times are the
// announcer's clock, in milliseconds since the Unix epoch.
struct LayerHostAnnouncement {
  std::string model_id;
  uint32_t layer_start = 0;
  uint32_t layer_end = 0;  // inclusive
  std::string peer_id;
  u128 announced_at_ms = 0;
  u128 expires_at_ms = 0;

  bool operator==(const LayerHostAnnouncement&) const = default;
};

constexpr auto json_schema(json::Tag<LayerHostAnnouncement>) {
  using json::field;
  using L = LayerHostAnnouncement;
  return json::record<L>("LayerHostAnnouncement", field("model_id", &L::model_id),
                         field("layer_start", &L::layer_start), field("layer_end", &L::layer_end),
                         field("peer_id", &L::peer_id), field("announced_at_ms", &L::announced_at_ms),
                         field("expires_at_ms", &L::expires_at_ms));
}

// The gossip payload: one compact JSON object, fields in declaration order.
std::string write_layer_announcement(const LayerHostAnnouncement& a);

// Reads a gossip payload: an object (any order, other keys skipped) or an
// array of the six values; only white space may follow. The event loop logs
// a failure as "invalid layer announcement packet; ignoring".
json::JsonReadResult<LayerHostAnnouncement> read_layer_announcement(std::string_view bytes);

}  // namespace kovra::network
