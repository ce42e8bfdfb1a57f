/*
 * Binds the generic JSON reader and writer to LayerHostAnnouncement; the field list in json_schema
 * drives both directions.
 */
#include "network/layer_announcement.h"

namespace kovra::network {

std::string write_layer_announcement(const LayerHostAnnouncement& a) { return json::write_json_compact(a); }

json::JsonReadResult<LayerHostAnnouncement> read_layer_announcement(std::string_view bytes) {
  return json::read_json_bytes<LayerHostAnnouncement>(bytes);
}

}  // namespace kovra::network
