#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>

namespace kovra::p2p::gossipsub {

// Work one remote (a peer, an address) may cause: per_s units a second, at
// most burst at once. Work is charged once it has been taken on, so a
// remote may run into debt; while it owes, the driver does not read from
// it, and the time it waits is what pays the debt off. The work is never
// refused, only taken more slowly, and the remote's own flow control then
// pushes back on it alone.
template <typename Key>
class DebtBudget {
 public:
  DebtBudget(double per_s, double burst) : per_s_(per_s), burst_(burst) {}

  void charge(const Key& key, std::size_t units, std::uint64_t now_ms) {
    if (units == 0) return;
    auto [it, added] = accounts_.try_emplace(key, Account{burst_, now_ms});
    refill(it->second, now_ms);
    it->second.left -= static_cast<double>(units);
  }
  // How long reading from key should wait; 0 when it is within budget.
  std::uint64_t pause_ms(const Key& key, std::uint64_t now_ms) {
    auto it = accounts_.find(key);
    if (it == accounts_.end()) return 0;
    refill(it->second, now_ms);
    const double left = it->second.left;
    // A remote back at its full budget needs no account.
    if (left >= burst_) accounts_.erase(it);
    if (left >= 0) return 0;
    return static_cast<std::uint64_t>(std::ceil(-left * 1000.0 / per_s_));
  }
  void forget(const Key& key) { accounts_.erase(key); }
  // Drops the accounts that are full again, for keys nobody asks about
  // any more (an address whose peers have all left).
  void prune(std::uint64_t now_ms) {
    for (auto it = accounts_.begin(); it != accounts_.end();) {
      refill(it->second, now_ms);
      it = it->second.left >= burst_ ? accounts_.erase(it) : std::next(it);
    }
  }

  // Remotes with work not yet earned back.
  std::size_t size() const { return accounts_.size(); }

 private:
  struct Account {
    double left = 0;  // units it may still cause; below zero, a debt
    std::uint64_t at_ms = 0;
  };
  void refill(Account& a, std::uint64_t now_ms) const {
    if (now_ms <= a.at_ms) return;
    a.left = std::min(burst_, a.left + per_s_ * static_cast<double>(now_ms - a.at_ms) / 1000.0);
    a.at_ms = now_ms;
  }

  double per_s_;
  double burst_;
  std::map<Key, Account> accounts_;
};

}  // namespace kovra::p2p::gossipsub
