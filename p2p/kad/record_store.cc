#include "p2p/kad/record_store.h"

#include <algorithm>

namespace kovra::p2p::kad {

MemoryStore::MemoryStore(const PeerId& local, StoreLimits limits) : local_(local), limits_(limits) {}

Status MemoryStore::put(StoredRecord record) {
  if (record.value.size() > limits_.max_value_bytes) {
    return Error("record value of " + std::to_string(record.value.size()) + " bytes exceeds " +
                 std::to_string(limits_.max_value_bytes));
  }
  auto it = records_.find(record.key);
  if (it == records_.end() && records_.size() >= limits_.max_records) return Error("record store is full");
  Bytes key = record.key;
  records_[std::move(key)] = std::move(record);
  return ok_status();
}

const StoredRecord* MemoryStore::get(ByteView key) const {
  auto it = records_.find(Bytes(key.begin(), key.end()));
  return it == records_.end() ? nullptr : &it->second;
}

void MemoryStore::remove(ByteView key) { records_.erase(Bytes(key.begin(), key.end())); }

std::vector<const StoredRecord*> MemoryStore::records() const {
  std::vector<const StoredRecord*> out;
  for (const auto& [k, r] : records_) out.push_back(&r);
  return out;
}

Status MemoryStore::add_provider(ProviderRecord record) {
  const bool local = record.provider == local_;
  if (local && !provided_.count(record.key) && provided_.size() >= limits_.max_provided_keys) {
    return Error("this node already provides " + std::to_string(limits_.max_provided_keys) + " keys");
  }
  auto& list = providers_[record.key];
  auto same = std::find_if(list.begin(), list.end(),
                           [&](const ProviderRecord& p) { return p.provider == record.provider; });
  if (same != list.end()) {
    *same = std::move(record);
    return ok_status();
  }
  const Key target = Key::from_bytes(record.key);
  auto closer = [&](const ProviderRecord& a, const ProviderRecord& b) {
    return Key::from_peer(a.provider).distance(target) < Key::from_peer(b.provider).distance(target);
  };
  if (list.size() >= limits_.max_providers_per_key) {
    // The farthest non-local provider gives way to a closer newcomer.
    auto victim = list.end();
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (it->provider == local_) continue;
      if (victim == list.end() || closer(*victim, *it)) victim = it;
    }
    if (victim == list.end() || (!local && !closer(record, *victim))) {
      if (list.empty()) providers_.erase(record.key);
      return Error("provider list of the key is full");
    }
    list.erase(victim);
  }
  if (local) provided_.insert(record.key);
  list.push_back(std::move(record));
  std::sort(list.begin(), list.end(), closer);
  return ok_status();
}

std::vector<ProviderRecord> MemoryStore::providers(ByteView key) const {
  auto it = providers_.find(Bytes(key.begin(), key.end()));
  return it == providers_.end() ? std::vector<ProviderRecord>{} : it->second;
}

void MemoryStore::remove_provider(ByteView key, const PeerId& provider) {
  const Bytes k(key.begin(), key.end());
  auto it = providers_.find(k);
  if (it == providers_.end()) return;
  std::erase_if(it->second, [&](const ProviderRecord& p) { return p.provider == provider; });
  if (it->second.empty()) providers_.erase(it);
  if (provider == local_) provided_.erase(k);
}

std::vector<ProviderRecord> MemoryStore::provided() const {
  std::vector<ProviderRecord> out;
  for (const auto& k : provided_) {
    for (const auto& p : providers_.at(k)) {
      if (p.provider == local_) out.push_back(p);
    }
  }
  return out;
}

void MemoryStore::remove_expired(Instant now) {
  std::erase_if(records_, [&](const auto& kv) { return kv.second.expires <= now; });
  for (auto it = providers_.begin(); it != providers_.end();) {
    std::erase_if(it->second, [&](const ProviderRecord& p) {
      const bool gone = p.expires <= now;
      if (gone && p.provider == local_) provided_.erase(p.key);
      return gone;
    });
    it = it->second.empty() ? providers_.erase(it) : std::next(it);
  }
}

}  // namespace kovra::p2p::kad
