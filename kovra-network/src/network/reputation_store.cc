/*
 * Keeps a bounded map of records by mirroring each record's time in an ordered index whose slots
 * point at the map's own keys. update() hands out a mutable reference, so one slot can lag behind
 * its record until reindex_pending() catches up at the next update() or eviction.
 */
#include "network/reputation_store.h"

#include <algorithm>
#include <utility>

namespace kovra::network {

ReputationStore::ReputationStore(NodeReputationMap initial, size_t max_entries)
    : max_entries_(std::max<size_t>(1, max_entries)), records_(std::move(initial)) {
  for (const auto& [key, record] : records_) by_age_.emplace(record.last_updated_ms, &key);
  while (records_.size() > max_entries_) evict_oldest();
}

void ReputationStore::reindex_pending() {
  if (pending_ == nullptr) return;
  auto* record = std::exchange(pending_, nullptr);
  const u128 now_indexed = record->second.last_updated_ms;
  if (now_indexed == pending_indexed_ms_) return;
  // The set finds a slot by the time it was filed under, hence the saved old one.
  by_age_.erase(Slot{pending_indexed_ms_, &record->first});
  by_age_.emplace(now_indexed, &record->first);
}

void ReputationStore::evict_oldest() {
  // Brings the front slot up to date and clears pending_, which could otherwise point at the
  // erased record.
  reindex_pending();
  auto oldest = by_age_.begin();
  auto record = records_.find(*oldest->second);
  by_age_.erase(oldest);
  records_.erase(record);
}

NodeReputation& ReputationStore::update(std::string_view key) {
  ++generation_;
  reindex_pending();
  std::string k(key);
  auto it = records_.find(k);
  if (it == records_.end()) {
    if (records_.size() >= max_entries_) evict_oldest();
    it = records_.emplace(std::move(k), NodeReputation{}).first;
    by_age_.emplace(it->second.last_updated_ms, &it->first);
  }
  pending_ = &*it;
  pending_indexed_ms_ = it->second.last_updated_ms;
  return it->second;
}

const NodeReputation* ReputationStore::find(std::string_view key) const {
  auto it = records_.find(std::string(key));
  return it == records_.end() ? nullptr : &it->second;
}

}  // namespace kovra::network
