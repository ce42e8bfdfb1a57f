#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/int128.h"

namespace kovra::network {

// A group of nodes tied to one API key; only the key's SHA-256 is kept.
struct PrivateMeshGroup {
  std::string api_key_hash;                     // 64 lowercase hex characters
  std::unordered_set<std::string> node_pubkeys;  // as registered, no order
  std::optional<std::string> label;             // from the creating registration
  u128 created_at_ms = 0;
};

// The group key of an API key: sha256_hex of the key with leading and
// trailing Unicode whitespace removed.
std::string private_mesh_group_key(std::string_view api_key);

// The node's private-mesh groups, in memory only. Not thread-safe: the
// caller holds the lock that guards it. Never fails.
//
// Any caller with any API key can add entries, so the registry is bounded:
// at most max_groups groups and max_members per group. When a bound is hit
// the least recently updated group (or member) makes room. With the texts
// the routes let in (members of at most 128 bytes, labels of 256) the full
// registry holds 32,768 members; a node serves a handful of keys, each
// with a group far smaller than the bound.
class PrivateMeshRegistry {
 public:
  struct Limits {
    size_t max_groups = 256;
    size_t max_members = 128;
  };

  PrivateMeshRegistry() : PrivateMeshRegistry(Limits{}) {}
  explicit PrivateMeshRegistry(Limits limits);

  // Adds `node` to the group `key`, creating it (with `label` and
  // created_at_ms = now_ms) when absent. An existing group keeps its label.
  // Named register_node because `register` is a C++ keyword.
  void register_node(std::string_view key, std::string_view node, std::optional<std::string> label,
                     u128 now_ms);

  // Removes `node` from the group `key`, dropping the group when it loses
  // its last member. True when the group existed, member or not.
  bool deregister(std::string_view key, std::string_view node);

  // The group's members that are in `connected`, or none when there is no
  // such group or no member is connected. The order carries no meaning.
  std::optional<std::vector<std::string>> route(
      std::string_view key, const std::unordered_set<std::string>& connected) const;

  // Every group, in map order. The pointers stay valid until the next
  // register_node or deregister.
  std::vector<const PrivateMeshGroup*> groups() const;
  size_t group_count() const { return groups_.size(); }

 private:
  struct Entry {
    PrivateMeshGroup group;
    uint64_t updated = 0;                               // registry sequence
    std::unordered_map<std::string, uint64_t> joined;   // member -> sequence
  };

  Limits limits_;
  uint64_t sequence_ = 0;
  std::unordered_map<std::string, Entry> groups_;
};

}  // namespace kovra::network
