#pragma once

#include <map>
#include <set>
#include <tuple>
#include <vector>

#include "core/error.h"
#include "p2p/core/multiaddr.h"
#include "p2p/core/peer_id.h"
#include "p2p/kad/key.h"
#include "p2p/kad/routing_table.h"
#include "p2p/kad/store_limits.h"

namespace kovra::p2p::kad {

struct ProviderRecord {
  Bytes key;
  PeerId provider;
  std::vector<Multiaddr> addresses;
  Instant expires{0};
};

// What the provider records of other peers hold, in the bytes counted
// against the limits (the records with their index entries); keys counts
// every key held, ours included.
struct ProviderUsage {
  std::size_t keys = 0;
  std::size_t records = 0;
  std::size_t bytes = 0;
  std::size_t providers = 0;
};

// Provider records, ours and other peers', within the limits of
// StoreLimits. Records outlive the connection of their provider (they are
// announcements for the record's lifetime), so what bounds them is a share
// per provider and a total: when the total is reached, the provider that
// holds the most gives up its oldest record for a provider that holds
// less, so that a flood from some peers cannot push out the others.
// Expiry goes by an index ordered by time and costs only the records that
// expire. Sans-IO.
class ProviderStore {
 public:
  ProviderStore(const PeerId& local, const StoreLimits& limits);

  // Adds or refreshes record. Each key keeps the providers closest to it;
  // a farther newcomer to a full key is refused, and so is a new key the
  // local node would provide beyond max_provided_keys, or a record of
  // another peer beyond its share or with too long a key.
  Status add(ProviderRecord record);
  std::vector<ProviderRecord> providers(ByteView key) const;
  void remove(ByteView key, const PeerId& provider);
  // Records of the local node.
  std::vector<ProviderRecord> provided() const;
  // Drops every record whose time is up.
  void remove_expired(Instant now);

  // Records of other peers, all together and of one provider.
  ProviderUsage remote_usage() const;
  ProviderUsage usage_of(const PeerId& provider) const;

 private:
  struct Held {
    ProviderRecord record;
    std::size_t charge = 0;
  };
  // What one provider holds, with its records oldest (by expiry) first.
  struct Share {
    std::size_t bytes = 0;
    std::set<std::pair<Instant, Bytes>> records;
  };

  // Keeps the addresses within the limits.
  void trim_addresses(ProviderRecord& record) const;
  std::size_t charge_of(const ProviderRecord& record) const;
  // Makes room in all for charge bytes of provider; false when provider
  // holds as much as the largest holder and must not push it out.
  bool make_room(const PeerId& provider, std::size_t charge);
  void insert(Held held);
  void erase(const Bytes& key, const PeerId& provider);

  PeerId local_;
  StoreLimits limits_;
  // Per key, closest provider first.
  std::map<Bytes, std::vector<Held>> by_key_;
  std::set<std::tuple<Instant, Bytes, PeerId>> by_expiry_;
  std::set<Bytes> provided_;
  // Other peers only.
  std::map<PeerId, Share> shares_;
  std::set<std::pair<std::size_t, PeerId>> by_share_bytes_;
  std::size_t remote_records_ = 0;
  std::size_t remote_bytes_ = 0;
};

}  // namespace kovra::p2p::kad
