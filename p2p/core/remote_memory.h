#pragma once

#include <map>
#include <memory>

#include "p2p/core/memory_scope.h"
#include "p2p/core/peer_id.h"

namespace kovra::p2p {

// What remote peers may make the node hold unread in its stream receive
// buffers: in all, per peer (over all its connections) and per
// connection. A stream's own ceiling is its muxer's largest window.
// Credit granted to a peer counts as held, since the peer may fill it.
struct RemoteMemoryLimits {
  std::size_t in_all = 256 * 1024 * 1024;
  std::size_t per_peer = 64 * 1024 * 1024;
  std::size_t per_connection = 32 * 1024 * 1024;
};

// The node's scope of remote-peer memory, and one scope per connected
// peer beneath it. A peer's scope lives as long as one of its connection
// scopes, so a peer with no connections leaves nothing behind.
class RemoteMemory {
 public:
  explicit RemoteMemory(RemoteMemoryLimits limits = {});

  // A new scope for one connection to peer, inside the peer's scope.
  std::shared_ptr<MemoryScope> connection_scope(const PeerId& peer);

  const MemoryScope& in_all() const { return *all_; }
  // The peer's scope; null when no connection of it is alive.
  std::shared_ptr<const MemoryScope> peer_scope(const PeerId& peer) const;
  const RemoteMemoryLimits& limits() const { return limits_; }

 private:
  RemoteMemoryLimits limits_;
  std::shared_ptr<MemoryScope> all_;
  std::map<PeerId, std::weak_ptr<MemoryScope>> peers_;
};

}  // namespace kovra::p2p
