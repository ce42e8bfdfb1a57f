#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <variant>
#include <vector>

#include "p2p/core/multiaddr.h"
#include "p2p/core/peer_id.h"
#include "p2p/kad/key.h"

namespace kovra::p2p::kad {

// Milliseconds on a clock the caller chooses; only differences matter.
using Instant = std::chrono::milliseconds;

struct RoutingEntry {
  PeerId peer;
  Key key;
  std::vector<Multiaddr> addresses;
  bool connected = false;
};

namespace routing_update {
// The peer is in its bucket now; old_peer left to make room for it.
struct Inserted {
  std::size_t bucket;
  std::optional<PeerId> old_peer;
};
// The peer was already there; its addresses or connection state changed.
struct Updated {
  std::size_t bucket;
};
// The bucket is full but its oldest entry is disconnected: the peer waits
// to take that entry's place if it stays disconnected.
struct Pending {
  std::size_t bucket;
  PeerId disconnected;
};
// The bucket is full of connected peers, it already has a waiting entry,
// or the peer is the local node.
struct Refused {};
}  // namespace routing_update

using RoutingUpdate =
    std::variant<routing_update::Inserted, routing_update::Updated, routing_update::Pending, routing_update::Refused>;

// A pending entry that replaced a disconnected one, reported by
// apply_pending.
struct AppliedPending {
  RoutingEntry inserted;
  std::size_t bucket;
  PeerId evicted;
};

// The k-bucket table of one node. Each bucket keeps its disconnected
// entries ahead of its connected ones, each group oldest first, so the
// entry to give up first is always the front. Sans-IO: the caller passes
// the time.
class RoutingTable {
 public:
  // Addresses kept per entry, the most recent.
  static constexpr std::size_t kMaxAddresses = 16;

  RoutingTable(const PeerId& local, std::size_t k, std::chrono::milliseconds pending_timeout);

  const Key& local_key() const { return local_; }

  // Records that peer is reachable at address (may be empty when only the
  // connection state changes), connected or not.
  RoutingUpdate update(const PeerId& peer, const std::optional<Multiaddr>& address, bool connected, Instant now);
  // Marks peer disconnected (its entry stays) or, when it is still a
  // pending entry, keeps that up to date.
  void set_disconnected(const PeerId& peer);
  // Takes the entry out; true when it was there.
  bool remove(const PeerId& peer);

  // Pending entries whose time is up replace the front entry of their
  // bucket when that entry is still disconnected; otherwise they are
  // dropped.
  std::vector<AppliedPending> apply_pending(Instant now);

  const RoutingEntry* find(const PeerId& peer) const;
  // Up to n entries closest to target, closest first.
  std::vector<const RoutingEntry*> closest(const Key& target, std::size_t n) const;
  std::size_t size() const;
  bool empty() const { return size() == 0; }
  // Index of the closest non-empty bucket; nullopt when the table is empty.
  std::optional<std::size_t> closest_bucket() const;
  std::vector<const RoutingEntry*> entries() const;

 private:
  struct PendingEntry {
    RoutingEntry entry;
    Instant deadline;
  };
  struct Bucket {
    std::vector<RoutingEntry> entries;
    std::optional<PendingEntry> pending;
  };
  void place(Bucket& b, RoutingEntry e);

  Key local_;
  std::size_t k_;
  std::chrono::milliseconds pending_timeout_;
  std::array<Bucket, 256> buckets_;
};

}  // namespace kovra::p2p::kad
