#pragma once

#include <algorithm>
#include <optional>

#include "p2p/core/bytes.h"
#include "p2p/core/peer_id.h"
#include "p2p/gossipsub/debt_budget.h"

namespace kovra::p2p::gossipsub {

// Work that one peer's RPCs may cost per second, and those of every peer
// at one IP address together (an IPv6 one by its /64): signature checks,
// which cost as much for a valid signature as for a forged one, and the
// entries of control messages. Peer ids cost nothing to make, so without
// the address's budget a few ids, or a new id for every round, could keep
// the node busy with work that is each time new and each time well
// formed. A peer past either budget is not read from until both are
// earned back; the others' RPCs meanwhile find the node free.
class PeerAddressBudget {
 public:
  PeerAddressBudget(double per_peer_per_s, double per_peer_burst, double per_address_per_s, double per_address_burst)
      : peers_(per_peer_per_s, per_peer_burst), addresses_(per_address_per_s, per_address_burst) {}

  // Work taken on for peer, which came from address (none for a relayed
  // or in-memory connection: its peer's budget alone holds it).
  void charge(const PeerId& peer, const std::optional<Bytes>& address, std::size_t units, std::uint64_t now_ms) {
    peers_.charge(peer, units, now_ms);
    if (address) addresses_.charge(*address, units, now_ms);
  }
  std::uint64_t pause_ms(const PeerId& peer, const std::optional<Bytes>& address, std::uint64_t now_ms) {
    const std::uint64_t by_peer = peers_.pause_ms(peer, now_ms);
    return std::max(by_peer, address ? addresses_.pause_ms(*address, now_ms) : 0);
  }
  // A peer that has gone keeps no account; its address's stays until it
  // is earned back, since the address may come back under a new id.
  void forget(const PeerId& peer) { peers_.forget(peer); }
  void prune(std::uint64_t now_ms) {
    peers_.prune(now_ms);
    addresses_.prune(now_ms);
  }

  std::size_t peer_accounts() const { return peers_.size(); }
  std::size_t address_accounts() const { return addresses_.size(); }

 private:
  DebtBudget<PeerId> peers_;
  DebtBudget<Bytes> addresses_;
};

}  // namespace kovra::p2p::gossipsub
