#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

#include "p2p/core/peer_id.h"

namespace kovra::p2p::gossipsub {

// The failed signature checks each peer may still cause: per_s a second,
// at most burst at once. Honest peers relay only what passed their own
// checks, so they never come near it. A peer past its budget is not read
// from until it has earned the checks back: it pays for its forgeries with
// its own throughput, and nobody else waits for them. This is not a score:
// it never decides who is in a mesh, and it is forgotten with the peer.
class FailedCheckBudget {
 public:
  FailedCheckBudget(double per_s, double burst) : per_s_(per_s), burst_(burst) {}

  void charge(const PeerId& peer, std::size_t failures, std::uint64_t now_ms);
  // How long reading from peer should wait; 0 when it is within budget.
  std::uint64_t pause_ms(const PeerId& peer, std::uint64_t now_ms);
  void forget(const PeerId& peer) { accounts_.erase(peer); }

  // Peers with failures not yet earned back.
  std::size_t size() const { return accounts_.size(); }

 private:
  struct Account {
    double left = 0;  // checks it may still fail; below zero, a debt
    std::uint64_t at_ms = 0;
  };
  void refill(Account& a, std::uint64_t now_ms) const;

  double per_s_;
  double burst_;
  std::map<PeerId, Account> accounts_;
};

}  // namespace kovra::p2p::gossipsub
