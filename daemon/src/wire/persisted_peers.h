#pragma once

// The peer file's record: the peer addresses the event loop saves and
// reads back at start. Written indented (json::write_json_pretty), read
// with read_persisted_peers.

#include <string>
#include <string_view>
#include <vector>

#include "codec/json/record.h"

namespace kovra::wire {

struct PersistedPeers {
  std::vector<std::string> peers;
  bool operator==(const PersistedPeers&) const = default;
};

constexpr auto json_schema(json::Tag<PersistedPeers>) {
  return json::record<PersistedPeers>("PersistedPeers",
                                      json::field("peers", &PersistedPeers::peers));
}

// Reads the whole peer file; only white space may follow the value.
json::JsonReadResult<PersistedPeers> read_persisted_peers(std::string_view bytes);

// The peer file's bytes: indented two spaces, no final line feed.
std::string persisted_peers_file_text(const PersistedPeers& peers);

}  // namespace kovra::wire
