/*
 * Hands both directions to the JSON codec, which works from the record's schema, so file text and
 * reader cannot disagree on member names.
 */
#include "wire/persisted_peers.h"

namespace kovra::wire {

json::JsonReadResult<PersistedPeers> read_persisted_peers(std::string_view bytes) {
  return json::read_json_bytes<PersistedPeers>(bytes);
}

std::string persisted_peers_file_text(const PersistedPeers& peers) {
  return json::write_json_pretty(peers);
}

}  // namespace kovra::wire
