#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>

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
// with the oldest last_updated_ms is dropped (of equal times, the one whose
// key sorts first). The records are indexed by that time, so a flood of
// new keys at the cap costs O(log n) each under the caller's lock, not a
// scan of the map.
class ReputationStore {
 public:
  static constexpr size_t kDefaultMaxEntries = 65536;

  explicit ReputationStore(NodeReputationMap initial = {}, size_t max_entries = kDefaultMaxEntries);
  ReputationStore(const ReputationStore&) = delete;
  ReputationStore& operator=(const ReputationStore&) = delete;

  // The record of `key`, created empty when absent. Counts as an update:
  // the caller is expected to change the record and then save. Its
  // last_updated_ms may be changed through the reference until the next
  // call of update(), which is when the store reads it again.
  NodeReputation& update(std::string_view key);

  const NodeReputation* find(std::string_view key) const;
  const NodeReputationMap& records() const { return records_; }
  size_t size() const { return records_.size(); }
  uint64_t generation() const { return generation_; }

  ReputationSnapshot snapshot() const { return {generation_, records_}; }

 private:
  // (last_updated_ms, key): the key points into records_, whose nodes
  // never move.
  using Slot = std::pair<u128, const std::string*>;
  struct OldestFirst {
    bool operator()(const Slot& a, const Slot& b) const {
      return a.first != b.first ? a.first < b.first : *a.second < *b.second;
    }
  };

  // Moves the record last handed out by update() to its current time.
  void reindex_pending();
  void evict_oldest();

  size_t max_entries_;
  uint64_t generation_ = 0;
  NodeReputationMap records_;
  std::set<Slot, OldestFirst> by_age_;
  // The record update() last returned (none after an eviction) and the
  // time it is indexed under.
  NodeReputationMap::value_type* pending_ = nullptr;
  u128 pending_indexed_ms_ = 0;
};

}  // namespace kovra::network
