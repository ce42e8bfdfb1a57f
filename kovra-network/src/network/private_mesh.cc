/*
 * Keeps sets of node keys under group keys and answers which members of a group are connected. One
 * registry-wide counter stamps a group when it changes and a member when it registers; those
 * stamps, not clock times, pick what is evicted at a bound. The member set and the map of join
 * stamps hold the same keys and must change together.
 */
#include "network/private_mesh.h"

#include <algorithm>

#include "core/sha256.h"
#include "core/white_space.h"

namespace kovra::network {
namespace {

// Scans the whole map, so the cost grows with its size. The map must not be empty: callers erase
// the result, and an empty map gives end().
template <class Map>
typename Map::iterator oldest(Map& map, uint64_t (*seq)(const typename Map::value_type&)) {
  return std::min_element(map.begin(), map.end(),
                          [&](const auto& a, const auto& b) { return seq(a) < seq(b); });
}

}  // namespace

std::string private_mesh_group_key(std::string_view api_key) { return sha256_hex(trim_white_space(api_key)); }

// A bound of 0 becomes 1, so a map that has reached its bound has at least one entry to evict.
PrivateMeshRegistry::PrivateMeshRegistry(Limits limits) : limits_(limits) {
  limits_.max_groups = std::max<size_t>(1, limits_.max_groups);
  limits_.max_members = std::max<size_t>(1, limits_.max_members);
}

void PrivateMeshRegistry::register_node(std::string_view key, std::string_view node,
                                        std::optional<std::string> label, u128 now_ms) {
  auto it = groups_.find(std::string(key));
  if (it == groups_.end()) {
    if (groups_.size() >= limits_.max_groups) {
      groups_.erase(oldest(groups_, +[](const std::pair<const std::string, Entry>& e) {
        return e.second.updated;
      }));
    }
    Entry entry;
    // Stored as given: nothing is hashed here, so the key must already be the result of
    // private_mesh_group_key.
    entry.group.api_key_hash = std::string(key);
    entry.group.label = std::move(label);
    entry.group.created_at_ms = now_ms;
    it = groups_.emplace(std::string(key), std::move(entry)).first;
  }
  Entry& entry = it->second;
  entry.updated = ++sequence_;
  std::string member(node);
  if (entry.group.node_pubkeys.contains(member)) {
    entry.joined[member] = sequence_;
    return;
  }
  if (entry.group.node_pubkeys.size() >= limits_.max_members) {
    auto victim = oldest(entry.joined, +[](const std::pair<const std::string, uint64_t>& m) {
      return m.second;
    });
    // victim->first lives inside joined, so the set is erased first, while that string still
    // exists.
    entry.group.node_pubkeys.erase(victim->first);
    entry.joined.erase(victim);
  }
  entry.group.node_pubkeys.insert(member);
  entry.joined[member] = sequence_;
}

bool PrivateMeshRegistry::deregister(std::string_view key, std::string_view node) {
  auto it = groups_.find(std::string(key));
  if (it == groups_.end()) return false;
  std::string member(node);
  Entry& entry = it->second;
  // Removing a node that is not a member leaves the stamp alone and so does not delay the group's
  // eviction.
  if (entry.group.node_pubkeys.erase(member) != 0) {
    entry.joined.erase(member);
    entry.updated = ++sequence_;
  }
  if (entry.group.node_pubkeys.empty()) groups_.erase(it);
  return true;
}

std::optional<std::vector<std::string>> PrivateMeshRegistry::route(
    std::string_view key, const std::unordered_set<std::string>& connected) const {
  auto it = groups_.find(std::string(key));
  if (it == groups_.end()) return std::nullopt;
  const auto& members = it->second.group.node_pubkeys;
  // Walks the smaller set and looks up in the larger: 3 members against 5000 connected nodes take
  // 3 lookups.
  const auto& small = members.size() <= connected.size() ? members : connected;
  const auto& large = members.size() <= connected.size() ? connected : members;
  std::vector<std::string> out;
  for (const auto& node : small) {
    if (large.contains(node)) out.push_back(node);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::vector<const PrivateMeshGroup*> PrivateMeshRegistry::groups() const {
  std::vector<const PrivateMeshGroup*> out;
  out.reserve(groups_.size());
  for (const auto& [key, entry] : groups_) out.push_back(&entry.group);
  return out;
}

}  // namespace kovra::network
