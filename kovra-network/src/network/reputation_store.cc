#include "network/reputation_store.h"

#include <algorithm>

namespace kovra::network {

ReputationStore::ReputationStore(NodeReputationMap initial, size_t max_entries)
    : max_entries_(std::max<size_t>(1, max_entries)), records_(std::move(initial)) {
  while (records_.size() > max_entries_) evict_oldest();
}

void ReputationStore::evict_oldest() {
  auto victim = std::min_element(records_.begin(), records_.end(), [](const auto& a, const auto& b) {
    return a.second.last_updated_ms < b.second.last_updated_ms;
  });
  records_.erase(victim);
}

NodeReputation& ReputationStore::update(std::string_view key) {
  ++generation_;
  std::string k(key);
  auto it = records_.find(k);
  if (it != records_.end()) return it->second;
  if (records_.size() >= max_entries_) evict_oldest();
  return records_.emplace(std::move(k), NodeReputation{}).first->second;
}

const NodeReputation* ReputationStore::find(std::string_view key) const {
  auto it = records_.find(std::string(key));
  return it == records_.end() ? nullptr : &it->second;
}

}  // namespace kovra::network
