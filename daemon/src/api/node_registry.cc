#include "api/node_registry.h"

namespace kovra::api {

std::optional<std::string> NodeRegistry::upsert(wire::NodeSummary entry) {
  std::optional<std::string> pushed_out;
  auto seen = updated_at_.find(entry.node_pubkey);
  if (seen != updated_at_.end()) {
    by_update_.erase(seen->second);
  } else if (entries_.size() >= capacity_) {
    auto oldest = by_update_.begin();
    pushed_out = std::move(oldest->second);
    by_update_.erase(oldest);
    entries_.erase(*pushed_out);
    updated_at_.erase(*pushed_out);
  }
  const uint64_t stamp = next_update_++;
  by_update_.emplace(stamp, entry.node_pubkey);
  updated_at_.insert_or_assign(entry.node_pubkey, stamp);
  std::string key = entry.node_pubkey;
  entries_.insert_or_assign(std::move(key), std::move(entry));
  return pushed_out;
}

bool NodeRegistry::erase(const std::string& key) {
  auto seen = updated_at_.find(key);
  if (seen == updated_at_.end()) return false;
  by_update_.erase(seen->second);
  updated_at_.erase(seen);
  entries_.erase(key);
  return true;
}

}  // namespace kovra::api
