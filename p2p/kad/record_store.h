#pragma once

#include <map>
#include <optional>
#include <set>
#include <vector>

#include "core/error.h"
#include "p2p/core/multiaddr.h"
#include "p2p/core/peer_id.h"
#include "p2p/kad/key.h"
#include "p2p/kad/provider_store.h"
#include "p2p/kad/routing_table.h"
#include "p2p/kad/store_limits.h"

namespace kovra::p2p::kad {

// A value record as this node keeps it.
struct StoredRecord {
  Bytes key;
  Bytes value;
  // Set when this node published the record itself.
  std::optional<PeerId> publisher;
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

  // Adds or refreshes provider for key, within the limits (see
  // ProviderStore::add).
  Status add_provider(ProviderRecord record);
  std::vector<ProviderRecord> providers(ByteView key) const;
  void remove_provider(ByteView key, const PeerId& provider);
  // Keys the local node provides itself.
  std::vector<ProviderRecord> provided() const;
  // What other peers' provider records hold.
  ProviderUsage provider_usage() const { return providers_.remote_usage(); }
  ProviderUsage provider_usage_of(const PeerId& provider) const { return providers_.usage_of(provider); }

  // Drops every record and provider record whose time is up.
  void remove_expired(Instant now);

 private:
  StoreLimits limits_;
  std::map<Bytes, StoredRecord> records_;
  ProviderStore providers_;
};

}  // namespace kovra::p2p::kad
