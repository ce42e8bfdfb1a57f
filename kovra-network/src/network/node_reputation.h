#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "core/int128.h"

namespace kovra::network {

// What the node has seen from one other node. The update rules belong to
// the node services; this is only the record.
struct NodeReputation {
  uint64_t success_count = 0;
  uint64_t failure_count = 0;
  double avg_latency_ms = 0;
  double identity_score = 0;
  double hardware_capability_score = 0;
  u128 last_updated_ms = 0;

  bool operator==(const NodeReputation&) const = default;
};

// Node key text to record; iteration order carries no meaning.
using NodeReputationMap = std::unordered_map<std::string, NodeReputation>;

}  // namespace kovra::network
