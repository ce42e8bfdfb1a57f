/*
 * Hands out a memory scope per connection, nested in a scope shared by the peer's connections and,
 * where an address is given, in one shared by that address. The maps hold weak pointers, so
 * connection scopes alone keep the shared ones alive, and a deleter removes the entry at the end.
 * The maps have no lock, so calls and the last release of a scope must not run at the same time.
 */
#include "p2p/core/remote_memory.h"

namespace kovra::p2p {

RemoteMemory::RemoteMemory(RemoteMemoryLimits limits)
    : limits_(limits), all_(MemoryScope::root("in all", limits.in_all)) {}

template <class Key>
std::shared_ptr<MemoryScope> RemoteMemory::forgotten_with_last_owner(
    std::shared_ptr<MemoryScope> scope, std::map<Key, std::weak_ptr<MemoryScope>> Held::*map, Key key) {
  // Taken before scope is moved into the deleter, which would leave it empty.
  MemoryScope* raw = scope.get();
  return std::shared_ptr<MemoryScope>(
      raw, [scope = std::move(scope), held = std::weak_ptr<Held>(held_), map, key = std::move(key)](MemoryScope*) mutable {
        scope.reset();
        if (auto maps = held.lock()) {
          auto& entries = (*maps).*map;
          // By now the entry that pointed to this scope has expired. One that has not belongs to a
          // newer scope under the same key and must stay.
          if (auto it = entries.find(key); it != entries.end() && it->second.expired()) entries.erase(it);
        }
      });
}

std::shared_ptr<MemoryScope> RemoteMemory::connection_scope(const PeerId& peer, const std::optional<Bytes>& address) {
  // Creates an empty entry for a new peer; lock() gives null for that as for an expired one. A
  // second connection finds the scope alive, so peers_held() stays at 1.
  auto& slot = held_->peers[peer];
  auto scope = slot.lock();
  if (!scope) {
    scope = forgotten_with_last_owner(MemoryScope::child(all_, "peer", limits_.per_peer), &Held::peers, peer);
    slot = scope;
  }
  if (!address) return MemoryScope::child(std::move(scope), "connection", limits_.per_connection);
  // The share is a scope of its own beside the peers', not inside the
  // node's total: the connection counts in that total once, through its
  // peer.
  auto& share_slot = held_->addresses[*address];
  auto share = share_slot.lock();
  if (!share) {
    share = forgotten_with_last_owner(MemoryScope::root("address", limits_.per_address), &Held::addresses, *address);
    share_slot = share;
  }
  return MemoryScope::child(std::move(scope), std::move(share), "connection", limits_.per_connection);
}

std::shared_ptr<const MemoryScope> RemoteMemory::peer_scope(const PeerId& peer) const {
  // find() adds no entry, so a query leaves peers_held() unchanged.
  auto it = held_->peers.find(peer);
  return it == held_->peers.end() ? nullptr : it->second.lock();
}

std::shared_ptr<const MemoryScope> RemoteMemory::address_scope(const Bytes& address) const {
  auto it = held_->addresses.find(address);
  return it == held_->addresses.end() ? nullptr : it->second.lock();
}

}  // namespace kovra::p2p
