#pragma once

#include <map>
#include <optional>
#include <set>
#include <vector>

#include "core/error.h"
#include "p2p/core/multiaddr.h"
#include "p2p/core/peer_id.h"
#include "p2p/kad/key.h"
#include "p2p/kad/routing_table.h"

namespace kovra::p2p::kad {

struct StoreLimits {
  std::size_t max_records = 1024;
  std::size_t max_value_bytes = 65 * 1024;
  std::size_t max_providers_per_key = 20;
  std::size_t max_provided_keys = 1024;
};

// A value record as this node keeps it.
struct StoredRecord {
  Bytes key;
  Bytes value;
  // Set when this node published the record itself.
  std::optional<PeerId> publisher;
  Instant expires{0};
};

struct ProviderRecord {
  Bytes key;
  PeerId provider;
  std::vector<Multiaddr> addresses;
  Instant expires{0};
};

// Value and provider records kept in memory, within fixed limits so that
// a peer cannot make the node store without bound. Sans-IO.
class MemoryStore {
 public:
  MemoryStore(const PeerId& local, StoreLimits limits = {});

  // Stores or replaces the record under its key; refused when the value is
  // too large or the store is full of other keys.
  Status put(StoredRecord record);
  const StoredRecord* get(ByteView key) const;
  void remove(ByteView key);
  std::vector<const StoredRecord*> records() const;

  // Adds or refreshes provider for key. Each key keeps the providers
  // closest to it; a farther newcomer to a full key is refused, and so is
  // a new key the local node would provide beyond max_provided_keys.
  Status add_provider(ProviderRecord record);
  std::vector<ProviderRecord> providers(ByteView key) const;
  void remove_provider(ByteView key, const PeerId& provider);
  // Keys the local node provides itself.
  std::vector<ProviderRecord> provided() const;

  // Drops every record and provider record whose time is up.
  void remove_expired(Instant now);

 private:
  PeerId local_;
  StoreLimits limits_;
  std::map<Bytes, StoredRecord> records_;
  std::map<Bytes, std::vector<ProviderRecord>> providers_;
  std::set<Bytes> provided_;
};

}  // namespace kovra::p2p::kad
