#pragma once

#include <map>
#include <memory>
#include <optional>

#include "p2p/core/bytes.h"
#include "p2p/core/memory_scope.h"
#include "p2p/core/peer_id.h"

namespace kovra::p2p {

// What remote peers may make the node hold unread in its stream receive
// buffers: in all, per peer (over all its connections), per connection,
// and per remote address (an IPv6 one by its /64) over all the peers and
// connections there. A stream's own ceiling is its muxer's largest window.
// Credit granted to a peer counts as held, since the peer may fill it.
// Peer ids cost nothing to make, so without the address's share one host
// could fill the whole total with made-up peers and leave every other
// peer's new streams refused; with it, one address takes a quarter at
// most, as much as one peer may.
struct RemoteMemoryLimits {
  std::size_t in_all = 256 * 1024 * 1024;
  std::size_t per_peer = 64 * 1024 * 1024;
  std::size_t per_connection = 32 * 1024 * 1024;
  std::size_t per_address = 64 * 1024 * 1024;
};

// The node's scope of remote-peer memory, one scope per connected peer
// beneath it, and beside them one per remote address its connections come
// from. A peer's or an address's scope lives as long as one of its
// connection scopes, so what has no connection left leaves nothing behind:
// its entry goes with its last scope, not at some later sweep.
class RemoteMemory {
 public:
  explicit RemoteMemory(RemoteMemoryLimits limits = {});

  // A new scope for one connection to peer, inside the peer's scope, and
  // counted in the share of `address` (what source_address_key names) when
  // it has one: a relayed connection's address is the relay's, and the
  // relay bounds its circuits itself.
  std::shared_ptr<MemoryScope> connection_scope(const PeerId& peer, const std::optional<Bytes>& address = {});

  const MemoryScope& in_all() const { return *all_; }
  // The peer's scope; null when no connection of it is alive.
  std::shared_ptr<const MemoryScope> peer_scope(const PeerId& peer) const;
  // The address's share; null when no connection from it is alive.
  std::shared_ptr<const MemoryScope> address_scope(const Bytes& address) const;
  const RemoteMemoryLimits& limits() const { return limits_; }
  // Peers and addresses with a scope alive, as the maps hold them.
  std::size_t peers_held() const { return held_->peers.size(); }
  std::size_t addresses_held() const { return held_->addresses.size(); }

 private:
  // Shared with the scopes' deleters, which erase their own entry; a
  // scope that outlives this object finds the maps gone and leaves them.
  struct Held {
    std::map<PeerId, std::weak_ptr<MemoryScope>> peers;
    std::map<Bytes, std::weak_ptr<MemoryScope>> addresses;
  };
  template <class Key>
  std::shared_ptr<MemoryScope> forgotten_with_last_owner(std::shared_ptr<MemoryScope> scope,
                                                         std::map<Key, std::weak_ptr<MemoryScope>> Held::*map,
                                                         Key key);

  RemoteMemoryLimits limits_;
  std::shared_ptr<MemoryScope> all_;
  std::shared_ptr<Held> held_ = std::make_shared<Held>();
};

}  // namespace kovra::p2p
