#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/int128.h"
#include "network/layer_announcement.h"

namespace kovra::network {

// Which peers host which layer ranges. Not thread-safe: the caller holds
// the lock that guards it. Never blocks or fails.
//
// Announcements come from peers, so the directory bounds what they can make
// it hold: a stored expiry is at most kMaxLifetimeMs past the local clock,
// and the number of entries is capped per peer and in total. When a cap is
// hit the entry that would expire soonest (of that peer, or overall) makes
// room.
//
// The entries are also indexed by model and first layer, so a next-layer
// query costs what it answers, not what the other peers announced.
class LayerHostDirectory {
 public:
  static constexpr uint64_t kMaxLifetimeMs = 120000;

  struct Limits {
    size_t max_entries_per_peer = 64;
    size_t max_entries = 16384;
  };

  LayerHostDirectory() : LayerHostDirectory(Limits{}) {}
  explicit LayerHostDirectory(Limits limits);
  // The index points into the entries: a copy would point into the
  // original. Moving keeps the entries where they are.
  LayerHostDirectory(const LayerHostDirectory&) = delete;
  LayerHostDirectory& operator=(const LayerHostDirectory&) = delete;
  LayerHostDirectory(LayerHostDirectory&&) = default;
  LayerHostDirectory& operator=(LayerHostDirectory&&) = default;

  // Stores `a` under its directory key, replacing any entry there, with
  // its expiry clamped to now_ms + kMaxLifetimeMs.
  void upsert(LayerHostAnnouncement a, u128 now_ms);

  // For announcements read from gossip: stores `a` only when its peer_id is
  // `source_peer_id`, the signed source of the message that carried it.
  // Returns whether it was stored.
  bool upsert_from_gossip(LayerHostAnnouncement a, std::string_view source_peer_id, u128 now_ms);

  // Removes every entry whose expiry is at or before now_ms.
  void prune_expired(u128 now_ms);

  // The entries whose model is `model_id` (exact bytes) and whose range
  // begins at current_layer + 1 (saturating), by ascending peer id and then
  // range end. Expiry is not looked at.
  std::vector<const LayerHostAnnouncement*> entries_for_next_layer(std::string_view model_id,
                                                                   uint32_t current_layer) const;

  // Peer ids of those entries, ascending bytewise, each once, cut to limit.
  // Costs O(limit × log(entries)), however many entries there are.
  std::vector<std::string> next_layer_hosts(std::string_view model_id, uint32_t current_layer,
                                            size_t limit) const;

  size_t size() const { return entries_.size(); }

  // "model:start:end:peer".
  static std::string directory_key(const LayerHostAnnouncement& a);

 private:
  using ExpiryKey = std::pair<u128, std::string>;  // (expires_at_ms, directory key)
  // (peer id, layer_end) of an entry, the peer id viewing the entry's own
  // text. Unique among the entries of one model and first layer, since the
  // directory key is made of these four; ordered as the hosts are answered.
  using HostKey = std::pair<std::string_view, uint32_t>;
  using HostsOfLayer = std::map<HostKey, const LayerHostAnnouncement*>;

  void erase(const std::string& key);
  void evict_soonest(std::set<ExpiryKey>& index);
  const HostsOfLayer* hosts_of(std::string_view model_id, uint32_t layer_start) const;

  Limits limits_;
  std::unordered_map<std::string, LayerHostAnnouncement> entries_;
  std::set<ExpiryKey> by_expiry_;
  std::unordered_map<std::string, std::set<ExpiryKey>> by_peer_;
  // model id -> layer_start -> the entries there. A node of an
  // unordered_map stays put until erased, so the views and pointers hold.
  std::map<std::string, std::map<uint32_t, HostsOfLayer>, std::less<>> by_layer_;
};

// The Kademlia record key of a hosted layer: "kovra/layer/{model}/{layer}".
std::string layer_record_key(std::string_view model_id, uint32_t layer);

}  // namespace kovra::network
