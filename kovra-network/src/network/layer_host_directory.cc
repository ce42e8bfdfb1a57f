/*
 * Holds announcements in one owning table, entries_, with three indexes beside it: by expiry, by
 * peer and expiry, and by model and first layer. An upsert removes the entry with the same key,
 * makes room under the two caps and only then inserts into all four. Replacement, eviction and
 * pruning all remove through erase(), which keeps the indexes in step with the table. Queries read
 * the model and layer index alone, whose keys and pointers refer to the stored entries.
 */
#include "network/layer_host_directory.h"

#include <algorithm>
#include <limits>

namespace kovra::network {

LayerHostDirectory::LayerHostDirectory(Limits limits) : limits_(limits) {
  limits_.max_entries_per_peer = std::max<size_t>(1, limits_.max_entries_per_peer);
  // With a total cap of zero, the first upsert would call evict_soonest() on an empty index and
  // dereference its end.
  limits_.max_entries = std::max<size_t>(1, limits_.max_entries);
}

std::string LayerHostDirectory::directory_key(const LayerHostAnnouncement& a) {
  std::string key = a.model_id;
  key += ':';
  key += std::to_string(a.layer_start);
  key += ':';
  key += std::to_string(a.layer_end);
  key += ':';
  key += a.peer_id;
  return key;
}

void LayerHostDirectory::erase(const std::string& key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  // The indexes are cleaned by the stored entry's own fields, as an announcement with other fields
  // can have the same key.
  const LayerHostAnnouncement& a = it->second;
  if (auto model = by_layer_.find(a.model_id); model != by_layer_.end()) {
    if (auto layer = model->second.find(a.layer_start); layer != model->second.end()) {
      layer->second.erase(HostKey{a.peer_id, a.layer_end});
      if (layer->second.empty()) model->second.erase(layer);
    }
    if (model->second.empty()) by_layer_.erase(model);
  }
  ExpiryKey ek{it->second.expires_at_ms, key};
  by_expiry_.erase(ek);
  auto peer = by_peer_.find(it->second.peer_id);
  if (peer != by_peer_.end()) {
    peer->second.erase(ek);
    if (peer->second.empty()) by_peer_.erase(peer);
  }
  // Must come last: a, it and the peer id viewed by the HostKey in by_layer_ all refer to this
  // entry.
  entries_.erase(it);
}

// The index must not be empty. It may be one peer's set, which erase() destroys along with its
// last entry, so neither it nor an iterator to it may be used afterwards.
void LayerHostDirectory::evict_soonest(std::set<ExpiryKey>& index) {
  std::string key = index.begin()->second;  // copy: erase() invalidates it
  erase(key);
}

void LayerHostDirectory::upsert(LayerHostAnnouncement a, u128 now_ms) {
  const u128 latest = now_ms + kMaxLifetimeMs;
  // Clamped before any index key is built, so that erase() can later rebuild the same ExpiryKey
  // from the stored entry.
  if (a.expires_at_ms > latest) a.expires_at_ms = latest;
  std::string key = directory_key(a);
  // Done before the caps are checked, so a replacement does not push out another entry.
  erase(key);

  auto peer = by_peer_.find(a.peer_id);
  if (peer != by_peer_.end() && peer->second.size() >= limits_.max_entries_per_peer) {
    evict_soonest(peer->second);
  }
  // If the peer cap has just made room, the size is already below this cap, so one upsert evicts
  // at most one entry.
  if (entries_.size() >= limits_.max_entries) evict_soonest(by_expiry_);

  ExpiryKey ek{a.expires_at_ms, key};
  by_expiry_.insert(ek);
  by_peer_[a.peer_id].insert(ek);
  // The key is free after the erase above, so this always inserts. The index below must view the
  // stored text, not the moved-from argument.
  const LayerHostAnnouncement& stored = entries_.emplace(std::move(key), std::move(a)).first->second;
  auto model = by_layer_.find(stored.model_id);
  if (model == by_layer_.end()) model = by_layer_.emplace(stored.model_id, std::map<uint32_t, HostsOfLayer>{}).first;
  model->second[stored.layer_start].emplace(HostKey{stored.peer_id, stored.layer_end}, &stored);
}

bool LayerHostDirectory::upsert_from_gossip(LayerHostAnnouncement a, std::string_view source_peer_id,
                                            u128 now_ms) {
  if (a.peer_id != source_peer_id) return false;
  upsert(std::move(a), now_ms);
  return true;
}

void LayerHostDirectory::prune_expired(u128 now_ms) {
  while (!by_expiry_.empty() && by_expiry_.begin()->first <= now_ms) evict_soonest(by_expiry_);
}

const LayerHostDirectory::HostsOfLayer* LayerHostDirectory::hosts_of(std::string_view model_id,
                                                                   uint32_t layer_start) const {
  auto model = by_layer_.find(model_id);
  if (model == by_layer_.end()) return nullptr;
  auto layer = model->second.find(layer_start);
  return layer == model->second.end() ? nullptr : &layer->second;
}

namespace {

uint32_t next_layer_of(uint32_t current_layer) {
  // Wrapping at the maximum would answer with the hosts of layer 0.
  return current_layer == std::numeric_limits<uint32_t>::max() ? current_layer : current_layer + 1;
}

}  // namespace

// The pointers lead into entries_ and dangle once their entry is replaced, evicted or pruned.
std::vector<const LayerHostAnnouncement*> LayerHostDirectory::entries_for_next_layer(
    std::string_view model_id, uint32_t current_layer) const {
  std::vector<const LayerHostAnnouncement*> out;
  const HostsOfLayer* hosts = hosts_of(model_id, next_layer_of(current_layer));
  if (hosts == nullptr) return out;
  out.reserve(hosts->size());
  for (const auto& [host, a] : *hosts) out.push_back(a);
  return out;
}

// Each step jumps past the largest possible range end of the current peer. With hosts (p,7), (p,9)
// and (q,8), the search after (p, max) lands on (q,8), so p is listed once.
std::vector<std::string> LayerHostDirectory::next_layer_hosts(std::string_view model_id,
                                                              uint32_t current_layer,
                                                              size_t limit) const {
  std::vector<std::string> ids;
  const HostsOfLayer* hosts = hosts_of(model_id, next_layer_of(current_layer));
  if (hosts == nullptr) return ids;
  // std::string_view compares bytes as unsigned char, a proper prefix
  // first, as std::string does. A peer with several ranges here is skipped
  // past at once.
  for (auto it = hosts->begin(); it != hosts->end() && ids.size() < limit;
       it = hosts->upper_bound(HostKey{it->first.first, std::numeric_limits<uint32_t>::max()})) {
    ids.emplace_back(it->first.first);
  }
  return ids;
}

std::string layer_record_key(std::string_view model_id, uint32_t layer) {
  std::string key = "kovra/layer/";
  key += model_id;
  key += '/';
  key += std::to_string(layer);
  return key;
}

}  // namespace kovra::network
