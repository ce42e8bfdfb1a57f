#include "network/layer_host_directory.h"

#include <algorithm>
#include <limits>

namespace kovra::network {

LayerHostDirectory::LayerHostDirectory(Limits limits) : limits_(limits) {
  limits_.max_entries_per_peer = std::max<size_t>(1, limits_.max_entries_per_peer);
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
  ExpiryKey ek{it->second.expires_at_ms, key};
  by_expiry_.erase(ek);
  auto peer = by_peer_.find(it->second.peer_id);
  if (peer != by_peer_.end()) {
    peer->second.erase(ek);
    if (peer->second.empty()) by_peer_.erase(peer);
  }
  entries_.erase(it);
}

void LayerHostDirectory::evict_soonest(std::set<ExpiryKey>& index) {
  std::string key = index.begin()->second;  // copy: erase() invalidates it
  erase(key);
}

void LayerHostDirectory::upsert(LayerHostAnnouncement a, u128 now_ms) {
  const u128 latest = now_ms + kMaxLifetimeMs;
  if (a.expires_at_ms > latest) a.expires_at_ms = latest;
  std::string key = directory_key(a);
  erase(key);

  auto peer = by_peer_.find(a.peer_id);
  if (peer != by_peer_.end() && peer->second.size() >= limits_.max_entries_per_peer) {
    evict_soonest(peer->second);
  }
  if (entries_.size() >= limits_.max_entries) evict_soonest(by_expiry_);

  ExpiryKey ek{a.expires_at_ms, key};
  by_expiry_.insert(ek);
  by_peer_[a.peer_id].insert(ek);
  entries_.emplace(std::move(key), std::move(a));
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

std::vector<const LayerHostAnnouncement*> LayerHostDirectory::entries_for_next_layer(
    std::string_view model_id, uint32_t current_layer) const {
  const uint32_t next =
      current_layer == std::numeric_limits<uint32_t>::max() ? current_layer : current_layer + 1;
  std::vector<const LayerHostAnnouncement*> out;
  for (const auto& [key, a] : entries_) {
    if (a.layer_start == next && a.model_id == model_id) out.push_back(&a);
  }
  return out;
}

std::vector<std::string> LayerHostDirectory::next_layer_hosts(std::string_view model_id,
                                                              uint32_t current_layer,
                                                              size_t limit) const {
  std::vector<std::string> ids;
  for (const auto* a : entries_for_next_layer(model_id, current_layer)) ids.push_back(a->peer_id);
  // std::string compares bytes as unsigned char, a proper prefix first.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  if (ids.size() > limit) ids.resize(limit);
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
