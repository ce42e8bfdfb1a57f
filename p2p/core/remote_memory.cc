#include "p2p/core/remote_memory.h"

namespace kovra::p2p {

RemoteMemory::RemoteMemory(RemoteMemoryLimits limits)
    : limits_(limits), all_(MemoryScope::root("in all", limits.in_all)) {}

std::shared_ptr<MemoryScope> RemoteMemory::connection_scope(const PeerId& peer) {
  // Forgotten peers are swept here, where new ones are added, so the map
  // never holds more than the peers connected plus those just gone.
  std::erase_if(peers_, [](const auto& entry) { return entry.second.expired(); });
  auto& slot = peers_[peer];
  auto scope = slot.lock();
  if (!scope) {
    scope = MemoryScope::child(all_, "peer", limits_.per_peer);
    slot = scope;
  }
  return MemoryScope::child(std::move(scope), "connection", limits_.per_connection);
}

std::shared_ptr<const MemoryScope> RemoteMemory::peer_scope(const PeerId& peer) const {
  auto it = peers_.find(peer);
  return it == peers_.end() ? nullptr : it->second.lock();
}

}  // namespace kovra::p2p
