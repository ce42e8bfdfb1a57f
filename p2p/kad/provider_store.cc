/*
 * Keeps provider records in by_key_ and mirrors them in an index by expiry and, depending on the
 * owner, in provided_ for the local node or in shares_ and by_share_bytes_ for other peers. add
 * drops the old record of the same key and provider, checks the limits of the provider, the key
 * and the whole store in that order, evicts where that is allowed, and ends in insert. Evictions,
 * remove and expiry all go through erase. insert and erase are the two places that change the
 * indexes and totals, and they must stay mirror images.
 */
#include "p2p/kad/provider_store.h"

#include <algorithm>

namespace kovra::p2p::kad {

namespace {

// Heap bytes of a buffer of n bytes: small allocations still take a chunk.
std::size_t heap_bytes(std::size_t n) { return n == 0 ? 0 : std::max<std::size_t>(n, 16) + 16; }

// A multiaddr in memory: its vector of components and each value, and
// what the allocator loses around them (measured: bench/kad).
std::size_t held_bytes(const Multiaddr& a) {
  std::size_t n = sizeof(Multiaddr) + 64 + heap_bytes(a.components().size() * sizeof(Component));
  for (const Component& c : a.components()) n += heap_bytes(c.value.size());
  return n;
}

// One record besides its key and addresses: the slot in its key's list,
// the provider id in it, in the expiry index and in its share, and the
// tree nodes of both indexes.
constexpr std::size_t kRecordOverhead = 3 * (sizeof(PeerId) + 64) + sizeof(ProviderRecord) + 4 * 64;

}  // namespace

ProviderStore::ProviderStore(const PeerId& local, const StoreLimits& limits) : local_(local), limits_(limits) {}

// The count is tested against what was kept, so an oversized or repeated address takes no place:
// with a limit of 2, the list A, A, B, C becomes A, B.
void ProviderStore::trim_addresses(ProviderRecord& r) const {
  std::vector<Multiaddr> kept;
  for (auto& a : r.addresses) {
    if (kept.size() >= limits_.max_addresses_per_provider) break;
    if (a.to_bytes().size() > limits_.max_provider_address_bytes) continue;
    if (std::find(kept.begin(), kept.end(), a) != kept.end()) continue;
    kept.push_back(std::move(a));
  }
  r.addresses = std::move(kept);
}

// The result is stored in Held, so that erase later subtracts exactly what insert added. A key of
// 8 bytes, for example, counts 4 * (16 + 16) = 128 bytes.
std::size_t ProviderStore::charge_of(const ProviderRecord& r) const {
  // The key is held by the key's map entry, the record, the expiry index
  // and the share.
  std::size_t n = kRecordOverhead + 4 * heap_bytes(r.key.size());
  for (const Multiaddr& a : r.addresses) n += held_bytes(a);
  return n + heap_bytes(r.addresses.size() * sizeof(Multiaddr));
}

// Expects that no record of this key and provider is held and that the limits were checked before.
// r refers into held, so held is moved from in the last statement.
void ProviderStore::insert(Held held) {
  const ProviderRecord& r = held.record;
  by_expiry_.insert({r.expires, r.key, r.provider});
  if (r.provider == local_) {
    provided_.insert(r.key);
  } else {
    Share& share = shares_[r.provider];
    // Set entries cannot change in place, so the pair with the old byte count goes out before the
    // new one goes in. For a new share this erases nothing.
    by_share_bytes_.erase({share.bytes, r.provider});
    share.bytes += held.charge;
    share.records.insert({r.expires, r.key});
    by_share_bytes_.insert({share.bytes, r.provider});
    ++remote_records_;
    remote_bytes_ += held.charge;
  }
  const Key target = Key::from_bytes(r.key);
  auto& list = by_key_[r.key];
  // Finds the first provider farther away than the new one: among distances 2, 5 and 9, a 7 goes
  // before the 9. add relies on this order to find the farthest.
  auto at = std::find_if(list.begin(), list.end(), [&](const Held& h) {
    return Key::from_peer(r.provider).distance(target) < Key::from_peer(h.record.provider).distance(target);
  });
  list.insert(at, std::move(held));
}

void ProviderStore::erase(const Bytes& key, const PeerId& provider) {
  auto it = by_key_.find(key);
  if (it == by_key_.end()) return;
  auto& list = it->second;
  auto h = std::find_if(list.begin(), list.end(), [&](const Held& x) { return x.record.provider == provider; });
  if (h == list.end()) return;
  // The index entry is found by its full value, so the expiry must be the one the held record was
  // inserted with.
  by_expiry_.erase({h->record.expires, key, provider});
  if (provider == local_) {
    provided_.erase(key);
  } else {
    auto share = shares_.find(provider);
    by_share_bytes_.erase({share->second.bytes, provider});
    share->second.bytes -= h->charge;
    share->second.records.erase({h->record.expires, key});
    // A share without records is dropped, so shares_.size() counts just the providers that hold
    // something.
    if (share->second.records.empty()) shares_.erase(share);
    else by_share_bytes_.insert({share->second.bytes, provider});
    --remote_records_;
    remote_bytes_ -= h->charge;
  }
  list.erase(h);
  if (list.empty()) by_key_.erase(it);
}

// Each round takes the earliest expiring record of the largest holder, provided that holder would
// still hold more than the newcomer afterwards. With a largest share of 1000 bytes and 600 already
// held, a charge of 300 evicts (900 < 1000), while a charge of 400 is refused.
bool ProviderStore::make_room(const PeerId& provider, std::size_t charge) {
  auto mine = [&] {
    auto it = shares_.find(provider);
    return it == shares_.end() ? std::size_t{0} : it->second.bytes;
  };
  while (remote_records_ + 1 > limits_.max_remote_provider_records ||
         remote_bytes_ + charge > limits_.max_remote_provider_bytes) {
    if (by_share_bytes_.empty()) return false;
    const auto& [largest_bytes, largest] = *by_share_bytes_.rbegin();
    if (largest == provider || largest_bytes <= mine() + charge) return false;
    // Victim and key are copied because erase removes the index entries they are read from.
    const PeerId victim = largest;
    const Bytes key = shares_.at(victim).records.begin()->second;
    erase(key, victim);
  }
  return true;
}

Status ProviderStore::add(ProviderRecord record) {
  const bool local = record.provider == local_;
  if (local) {
    // A key we already provide passes even at the limit, since refreshing it adds no key.
    if (!provided_.count(record.key) && provided_.size() >= limits_.max_provided_keys) {
      return Error("this node already provides " + std::to_string(limits_.max_provided_keys) + " keys");
    }
  } else {
    if (record.key.size() > limits_.max_key_bytes) return Error("provider key too long");
    trim_addresses(record);
  }
  // A refresh replaces the provider's record as a whole.
  erase(record.key, record.provider);
  // Our own records are charged 0 and stay out of the shares and the remote totals.
  Held held{std::move(record), 0};
  const ProviderRecord& r = held.record;
  held.charge = local ? 0 : charge_of(r);

  if (!local) {
    // Read after the old record was erased, so a refresh is not counted twice.
    const ProviderUsage own = usage_of(r.provider);
    if (own.records + 1 > limits_.max_records_per_provider || own.bytes + held.charge > limits_.max_bytes_per_provider) {
      return Error("provider holds its share of records");
    }
  }
  if (auto it = by_key_.find(r.key); it != by_key_.end() && it->second.size() >= limits_.max_providers_per_key) {
    // The farthest provider other than us gives way to a closer newcomer.
    const Key target = Key::from_bytes(r.key);
    // The list runs from closest to farthest, so the search from the back meets the farthest
    // remote provider first and passes over our own record.
    auto victim = std::find_if(it->second.rbegin(), it->second.rend(),
                               [&](const Held& h) { return h.record.provider != local_; });
    const bool closer = victim != it->second.rend() &&
                        Key::from_peer(r.provider).distance(target) <
                            Key::from_peer(victim->record.provider).distance(target);
    // The local node takes the place whatever its distance; another peer must be strictly closer
    // than the victim.
    if (victim == it->second.rend() || (!local && !closer)) return Error("provider list of the key is full");
    erase(r.key, PeerId(victim->record.provider));
  }
  if (!local && !make_room(r.provider, held.charge)) return Error("provider store is full");
  insert(std::move(held));
  return ok_status();
}

// Returns copies, closest provider first. Expiry is not looked at here, so a caller that cares
// must compare expires itself, as answer_request does.
std::vector<ProviderRecord> ProviderStore::providers(ByteView key) const {
  std::vector<ProviderRecord> out;
  auto it = by_key_.find(Bytes(key.begin(), key.end()));
  if (it == by_key_.end()) return out;
  for (const Held& h : it->second) out.push_back(h.record);
  return out;
}

void ProviderStore::remove(ByteView key, const PeerId& provider) { erase(Bytes(key.begin(), key.end()), provider); }

std::vector<ProviderRecord> ProviderStore::provided() const {
  std::vector<ProviderRecord> out;
  for (const Bytes& k : provided_) {
    // at() relies on insert and erase keeping provided_ and by_key_ in step; it would throw for a
    // key without a list.
    for (const Held& h : by_key_.at(k)) {
      if (h.record.provider == local_) out.push_back(h.record);
    }
  }
  return out;
}

void ProviderStore::remove_expired(Instant now) {
  while (!by_expiry_.empty() && std::get<0>(*by_expiry_.begin()) <= now) {
    // Copied, not bound by reference: erase first removes this very index entry and goes on using
    // key and provider.
    const auto [when, key, provider] = *by_expiry_.begin();
    erase(key, provider);
  }
}

ProviderUsage ProviderStore::remote_usage() const {
  return ProviderUsage{by_key_.size(), remote_records_, remote_bytes_, shares_.size()};
}

ProviderUsage ProviderStore::usage_of(const PeerId& provider) const {
  auto it = shares_.find(provider);
  if (it == shares_.end()) return {};
  // A provider has at most one record per key, so the record count is also its key count.
  return ProviderUsage{it->second.records.size(), it->second.records.size(), it->second.bytes, 1};
}

}  // namespace kovra::p2p::kad
