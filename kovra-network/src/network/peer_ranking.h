#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "network/node_reputation.h"

namespace kovra::network {

// One candidate host of the next layer, with what ranking needs of it.
struct PeerCandidate {
  std::string peer_id;
  double load = 0.25;          // 0..1
  double latency_ms = 250.0;
  double success_rate = 0.8;
  double hardware_score = 0.7;
  double identity_score = 0.75;

  bool operator==(const PeerCandidate&) const = default;
};

// The two fields of a node-registry entry that ranking reads.
struct NodeLoad {
  uint64_t queue_depth = 0;
  uint64_t node_latency_ms = 0;
};

// Builds the candidate of `peer_id` from an optional registry entry and an
// optional reputation record, either looked up by the exact peer id text.
PeerCandidate build_peer_candidate(std::string_view peer_id, const NodeLoad* registry_entry,
                                   const NodeReputation* reputation);

// The same, looking the peer id up in a node registry (any map from node
// key text to a value with queue_depth and node_latency_ms) and in a
// reputation map.
template <class Registry>
PeerCandidate build_peer_candidate(std::string_view peer_id, const Registry& registry,
                                   const NodeReputationMap& reputations) {
  NodeLoad load;
  const NodeLoad* load_ptr = nullptr;
  if (auto it = registry.find(std::string(peer_id)); it != registry.end()) {
    load = {static_cast<uint64_t>(it->second.queue_depth),
            static_cast<uint64_t>(it->second.node_latency_ms)};
    load_ptr = &load;
  }
  auto rep = reputations.find(std::string(peer_id));
  return build_peer_candidate(peer_id, load_ptr, rep == reputations.end() ? nullptr : &rep->second);
}

// Weighted score in [0.015, 1.0]: load 0.30, latency 0.20, success 0.25,
// hardware 0.15 (floored at 0.1), identity 0.10.
double candidate_score(const PeerCandidate& c);

// Whether a goes before b: higher score first (IEEE total order), then the
// bytewise smaller peer id.
bool compare_peer_candidates(const PeerCandidate& a, const PeerCandidate& b);

// Peer ids of the best `limit` candidates, best first; a stable ordering.
std::vector<std::string> rank_peers(std::vector<PeerCandidate> candidates, size_t limit);

}  // namespace kovra::network
