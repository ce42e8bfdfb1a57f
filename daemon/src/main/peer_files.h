#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/node_topology.h"
#include "core/error.h"
#include "codec/json/record.h"
#include "codec/json/value.h"

// The two files the node keeps about its place in the network, both in the
// data directory: known_peers.json (addresses to dial again after a
// restart) and topology.json (the node's own addresses, for local tools).
// Both are replaced atomically, so a crash leaves the old or the new file.
namespace kovra::daemon {

inline constexpr std::string_view kKnownPeersFile = "known_peers.json";
inline constexpr std::string_view kTopologyFile = "topology.json";

// The known-peer list never grows past this; the oldest entries give way.
inline constexpr std::size_t kMaxKnownPeers = 1024;

struct PersistedPeers {
  std::vector<std::string> peers;
};

constexpr auto json_schema(json::Tag<PersistedPeers>) {
  return json::record<PersistedPeers>("PersistedPeers", json::field("peers", &PersistedPeers::peers));
}

// The list in a known_peers.json document, without repeats; none when the
// text is not such a document (a repeated "peers" key included).
std::optional<std::vector<std::string>> parse_known_peers(std::string_view text);

// The file's list, or empty when it is missing, unreadable or invalid.
std::vector<std::string> read_known_peers_file(const std::filesystem::path& path);

// The document: two-space indented, no line feed after the final brace.
std::string known_peers_document(const std::vector<std::string>& peers);

// Appends addr unless already listed; drops the oldest entries beyond
// kMaxKnownPeers. True when the list changed.
bool remember_known_peer(std::vector<std::string>& list, const std::string& addr);

Status write_known_peers_file(const std::filesystem::path& path, const std::vector<std::string>& peers);

// The twelve-key object of topology.json from the record, its advertised
// addresses and the state's bare public host.
json::JsonValue build_topology_document(const api::NodeTopology& topology,
                                        const std::optional<std::string>& public_host, uint16_t tcp_port,
                                        uint16_t webrtc_port, uint16_t quic_port);

Status write_topology_file(const std::filesystem::path& path, const json::JsonValue& document);

}  // namespace kovra::daemon
