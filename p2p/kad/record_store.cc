/*
 * Holds value records in a map and hands everything about providers to a ProviderStore built with
 * the same limits. Limits on values are checked in put alone, and remove_expired is what clears
 * both halves, so a caller has to run it regularly and must check expires on what get returns in
 * between.
 */
#include "p2p/kad/record_store.h"

#include <algorithm>

namespace kovra::p2p::kad {

MemoryStore::MemoryStore(const PeerId& local, StoreLimits limits) : limits_(limits), providers_(local, limits) {}

Status MemoryStore::put(StoredRecord record) {
  if (record.value.size() > limits_.max_value_bytes) {
    return Error("record value of " + std::to_string(record.value.size()) + " bytes exceeds " +
                 std::to_string(limits_.max_value_bytes));
  }
  if (record.key.size() > limits_.max_key_bytes) return Error("record key too long");
  // Looked up before the count is tested, so that a full store still accepts a new value for a key
  // it holds.
  auto it = records_.find(record.key);
  if (it == records_.end() && records_.size() >= limits_.max_records) return Error("record store is full");
  Bytes key = record.key;
  records_[std::move(key)] = std::move(record);
  return ok_status();
}

// Points into the map: null when the key is absent, and valid until that entry is removed or
// expires through remove_expired. A later put under the same key changes the record behind the
// pointer.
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

Status MemoryStore::add_provider(ProviderRecord record) { return providers_.add(std::move(record)); }

std::vector<ProviderRecord> MemoryStore::providers(ByteView key) const { return providers_.providers(key); }

void MemoryStore::remove_provider(ByteView key, const PeerId& provider) { providers_.remove(key, provider); }

std::vector<ProviderRecord> MemoryStore::provided() const { return providers_.provided(); }

void MemoryStore::remove_expired(Instant now) {
  // A record expiring exactly at now goes too, as in ProviderStore.
  std::erase_if(records_, [&](const auto& kv) { return kv.second.expires <= now; });
  providers_.remove_expired(now);
}

}  // namespace kovra::p2p::kad
