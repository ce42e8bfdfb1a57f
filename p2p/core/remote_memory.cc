#include "p2p/core/remote_memory.h"

namespace kovra::p2p {

RemoteMemory::RemoteMemory(RemoteMemoryLimits limits)
    : limits_(limits), all_(MemoryScope::root("in all", limits.in_all)) {}

std::shared_ptr<MemoryScope> RemoteMemory::connection_scope(const PeerId& peer, const std::optional<Bytes>& address) {
  // Forgotten peers and addresses are swept here, where new ones are
  // added, so the maps never hold more than those connected plus those
  // just gone.
  std::erase_if(peers_, [](const auto& entry) { return entry.second.expired(); });
  std::erase_if(addresses_, [](const auto& entry) { return entry.second.expired(); });
  auto& slot = peers_[peer];
  auto scope = slot.lock();
  if (!scope) {
    scope = MemoryScope::child(all_, "peer", limits_.per_peer);
    slot = scope;
  }
  if (!address) return MemoryScope::child(std::move(scope), "connection", limits_.per_connection);
  // The share is a scope of its own beside the peers', not inside the
  // node's total: the connection counts in that total once, through its
  // peer.
  auto& share_slot = addresses_[*address];
  auto share = share_slot.lock();
  if (!share) {
    share = MemoryScope::root("address", limits_.per_address);
    share_slot = share;
  }
  return MemoryScope::child(std::move(scope), std::move(share), "connection", limits_.per_connection);
}

std::shared_ptr<const MemoryScope> RemoteMemory::peer_scope(const PeerId& peer) const {
  auto it = peers_.find(peer);
  return it == peers_.end() ? nullptr : it->second.lock();
}

std::shared_ptr<const MemoryScope> RemoteMemory::address_scope(const Bytes& address) const {
  auto it = addresses_.find(address);
  return it == addresses_.end() ? nullptr : it->second.lock();
}

}  // namespace kovra::p2p
