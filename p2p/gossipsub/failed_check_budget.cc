/*
 * Keeps a token bucket per peer: failures draw it down, time refills it, and debt becomes a wait.
 */
#include "p2p/gossipsub/failed_check_budget.h"

#include <algorithm>
#include <cmath>

namespace kovra::p2p::gossipsub {

void FailedCheckBudget::refill(Account& a, std::uint64_t now_ms) const {
  // An earlier now_ms would wrap the unsigned difference into a huge refill.
  if (now_ms <= a.at_ms) return;
  a.left = std::min(burst_, a.left + per_s_ * static_cast<double>(now_ms - a.at_ms) / 1000.0);
  a.at_ms = now_ms;
}

void FailedCheckBudget::charge(const PeerId& peer, std::size_t failures, std::uint64_t now_ms) {
  if (failures == 0) return;
  auto [it, added] = accounts_.try_emplace(peer, Account{burst_, now_ms});
  refill(it->second, now_ms);
  // Not clamped at zero, so a larger batch means a longer pause.
  it->second.left -= static_cast<double>(failures);
}

std::uint64_t FailedCheckBudget::pause_ms(const PeerId& peer, std::uint64_t now_ms) {
  auto it = accounts_.find(peer);
  if (it == accounts_.end()) return 0;
  refill(it->second, now_ms);
  const double left = it->second.left;
  // A peer back at its full budget needs no account.
  if (left >= burst_) accounts_.erase(it);
  if (left >= 0) return 0;
  // Rounded up to outlast the debt: -5 at 2 per second gives 2,500 ms.
  return static_cast<std::uint64_t>(std::ceil(-left * 1000.0 / per_s_));
}

}  // namespace kovra::p2p::gossipsub
