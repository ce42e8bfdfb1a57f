#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "wire/registry_payloads.h"

namespace kovra::api {

// Every key that passes admission can add an entry, and a fresh key costs
// a caller nothing, so the registry keeps at most this many.
inline constexpr std::size_t kNodeRegistryCapacity = 10000;

// The signed node registry: node key text to that node's last report, at
// most one entry per key, no expiry. Iterates like a map of key to
// wire::NodeSummary; the readers' health pass rewrites `healthy` in place.
//
// When full, a new key takes the place of the entry that has gone longest
// without an update reaching this node. That order is the node's own: the
// time a report carries is the sender's word, and a stamp set far ahead
// must not keep an entry in forever.
class NodeRegistry {
 public:
  using Map = std::unordered_map<std::string, wire::NodeSummary>;
  using iterator = Map::iterator;
  using const_iterator = Map::const_iterator;

  explicit NodeRegistry(std::size_t capacity = kNodeRegistryCapacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  // The order's views point into this object's own nodes: a move keeps
  // them, a copy would not.
  NodeRegistry(const NodeRegistry&) = delete;
  NodeRegistry& operator=(const NodeRegistry&) = delete;
  NodeRegistry(NodeRegistry&&) = default;
  NodeRegistry& operator=(NodeRegistry&&) = default;

  // Inserts the entry under its node_pubkey or replaces the one there
  // whole. Returns the key it pushed out to make room, if any.
  std::optional<std::string> upsert(wire::NodeSummary entry);
  // Removes the key's entry; false when there was none.
  bool erase(const std::string& key);

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  std::size_t capacity() const { return capacity_; }
  bool contains(const std::string& key) const { return entries_.contains(key); }
  const_iterator find(const std::string& key) const { return entries_.find(key); }
  // The key's entry; the key must be present.
  const wire::NodeSummary& at(const std::string& key) const { return entries_.at(key); }

  // The entries alone, for a reader that copies them out of the lock.
  const Map& entries() const { return entries_; }

  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

 private:
  std::size_t capacity_;
  Map entries_;
  // Update order: a counter value per key, and the keys by that value.
  // Both see the key through a view of the text in its entry's node, which
  // stays put until the entry is erased, so a key is not copied twice more.
  uint64_t next_update_ = 0;
  std::unordered_map<std::string_view, uint64_t> updated_at_;
  std::map<uint64_t, std::string_view> by_update_;
};

}  // namespace kovra::api
