/*
 * Keeps three containers in step: the entries, a stamp per key, and the keys by stamp. An upsert
 * gives its key a fresh, higher stamp, so the lowest stamp marks the entry to push out when a new
 * key finds the registry full; erase takes a key out of all three.
 */
#include "api/node_registry.h"

namespace kovra::api {

std::optional<std::string> NodeRegistry::upsert(wire::NodeSummary entry) {
  std::optional<std::string> pushed_out;
  const uint64_t stamp = next_update_++;
  if (auto held = entries_.find(entry.node_pubkey); held != entries_.end()) {
    auto seen = updated_at_.find(held->first);
    by_update_.erase(seen->second);
    seen->second = stamp;
    by_update_.emplace(stamp, seen->first);
    // Only the mapped value is replaced; the node's own key text stays, so the views in both order
    // maps remain valid.
    held->second = std::move(entry);
    return pushed_out;
  }
  if (entries_.size() >= capacity_ && !by_update_.empty()) {
    auto oldest = by_update_.begin();
    pushed_out = std::string(oldest->second);
    // The views point into the entry's key: they go first.
    updated_at_.erase(oldest->second);
    by_update_.erase(oldest);
    entries_.erase(*pushed_out);
  }
  std::string key = entry.node_pubkey;
  auto placed = entries_.emplace(std::move(key), std::move(entry)).first;
  const std::string_view view = placed->first;
  updated_at_.emplace(view, stamp);
  by_update_.emplace(stamp, view);
  return pushed_out;
}

bool NodeRegistry::erase(const std::string& key) {
  auto held = entries_.find(key);
  if (held == entries_.end()) return false;
  auto seen = updated_at_.find(held->first);
  by_update_.erase(seen->second);
  updated_at_.erase(seen);
  entries_.erase(held);
  return true;
}

}  // namespace kovra::api
