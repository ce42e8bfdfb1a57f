#pragma once

#include <cstdint>
#include <string_view>

#include "p2p/gossipsub/digest_cache.h"
#include "p2p/gossipsub/keyed_digest.h"

namespace kovra::p2p::gossipsub {

// The ids of messages already handled, each remembered for ttl so that
// copies arriving later through other peers are dropped unchecked. Ids
// are kept as keyed digests in a DigestCache, so a flood of distinct
// messages costs a bounded, small amount: at most max_entries, oldest
// forgotten first.
class SeenCache {
 public:
  SeenCache(std::uint64_t ttl_ms, std::size_t max_entries) : ids_(ttl_ms, max_entries) {}

  // False when id is already present (its age is not renewed).
  bool insert(std::string_view id, std::uint64_t now_ms) { return ids_.insert(key_.of_id(id), now_ms); }
  bool contains(std::string_view id) const { return ids_.contains(key_.of_id(id)); }
  // The same by the digest of the id, for callers that key other tables
  // by it too and would otherwise hash the id once for each.
  Digest digest(std::string_view id) const { return key_.of_id(id); }
  bool insert(const Digest& d, std::uint64_t now_ms) { return ids_.insert(d, now_ms); }
  bool contains(const Digest& d) const { return ids_.contains(d); }
  void expire(std::uint64_t now_ms) { ids_.expire(now_ms); }

  std::size_t size() const { return ids_.size(); }
  std::size_t memory_bytes() const { return ids_.memory_bytes(); }

 private:
  KeyedDigest key_;
  DigestCache ids_;
};

}  // namespace kovra::p2p::gossipsub
