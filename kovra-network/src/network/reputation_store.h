#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "network/node_reputation.h"

namespace kovra::network {

// A copy of the reputation map together with the generation it was taken
// at; a save of an older generation never replaces a newer one on disk.
struct ReputationSnapshot {
  uint64_t generation = 0;
  NodeReputationMap records;
};

// The node's reputation map. Not thread-safe: the caller holds the lock
// that guards it, and saves a snapshot() after releasing it.
//
// Any peer can make the node services record outcomes under new keys, so
// the map is bounded: when a new key would exceed max_entries, the record
// with the oldest last_updated_ms is dropped.
class ReputationStore {
 public:
  static constexpr size_t kDefaultMaxEntries = 65536;

  explicit ReputationStore(NodeReputationMap initial = {}, size_t max_entries = kDefaultMaxEntries);

  // The record of `key`, created empty when absent. Counts as an update:
  // the caller is expected to change the record and then save.
  NodeReputation& update(std::string_view key);

  const NodeReputation* find(std::string_view key) const;
  const NodeReputationMap& records() const { return records_; }
  size_t size() const { return records_.size(); }
  uint64_t generation() const { return generation_; }

  ReputationSnapshot snapshot() const { return {generation_, records_}; }

 private:
  void evict_oldest();

  size_t max_entries_;
  uint64_t generation_ = 0;
  NodeReputationMap records_;
};

}  // namespace kovra::network
