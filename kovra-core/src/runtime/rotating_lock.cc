/*
 * Hands one asynchronous lock from caller to caller, queueing suspended tasks per caller and turns
 * per key. A key stands in rotation_ exactly once while its queue in waiters_ is non-empty, so
 * hand_over can take the front key's first waiter unchecked. Both unlock and pass go through it,
 * and locked_ stays true across a handover, so a newcomer cannot slip in between. mu_ guards this
 * state only briefly and is released before a waiter is resumed.
 */
#include "runtime/rotating_lock.h"

#include <algorithm>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kovra::runtime {

asio::awaitable<void> RotatingLock::lock(const std::string& caller) {
  {
    std::lock_guard lk(mu_);
    if (!locked_ && rotation_.empty()) {
      locked_ = true;
      co_return;
    }
  }
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [this, &caller](auto handler) { enqueue(caller, Wakeup<>(std::move(handler)), false); }, asio::use_awaitable);
  // Ownership was handed over by a holder (or taken in enqueue()).
}

void RotatingLock::enqueue(const std::string& caller, Wakeup<> waiter, bool first) {
  std::unique_lock lk(mu_);
  if (!locked_) {
    // Released between the fast path and here, with nobody waiting.
    locked_ = true;
    lk.unlock();
    waiter.resume();
    return;
  }
  auto& queue = waiters_[caller];
  if (queue.empty()) rotation_.push_back(caller);
  if (first) {
    queue.push_front(std::move(waiter));
  } else {
    queue.push_back(std::move(waiter));
  }
}

bool RotatingLock::hand_over(const std::string& served, std::unique_lock<std::mutex>& lk) {
  if (rotation_.empty()) return false;
  // The caller just served goes behind everyone else waiting.
  if (auto at = std::find(rotation_.begin(), rotation_.end(), served); at != rotation_.end()) {
    // With a served and [a, b, c] waiting, this gives [b, c, a]. Then b gets the lock and, if more
    // of its requests wait, rejoins at the back: [c, a, b].
    rotation_.erase(at);
    rotation_.push_back(served);
  }
  const std::string next = std::move(rotation_.front());
  rotation_.pop_front();
  auto found = waiters_.find(next);
  Wakeup<> waiter = std::move(found->second.front());
  found->second.pop_front();
  if (found->second.empty()) {
    waiters_.erase(found);
  } else {
    rotation_.push_back(next);
  }
  lk.unlock();
  waiter.resume();  // stays locked: ownership passes to the waiter
  return true;
}

void RotatingLock::unlock(const std::string& caller) {
  std::unique_lock lk(mu_);
  // On false, mu_ is still held, so nobody can queue between finding no waiter and clearing
  // locked_.
  if (!hand_over(caller, lk)) locked_ = false;
}

bool RotatingLock::others_waiting(const std::string& caller) const {
  std::lock_guard lk(mu_);
  return std::any_of(rotation_.begin(), rotation_.end(), [&](const std::string& key) { return key != caller; });
}

asio::awaitable<void> RotatingLock::pass(const std::string& caller) {
  // The answer cannot go stale before mu_ is retaken below: others can only add waiters, since
  // removing one takes the lock's holder.
  if (!others_waiting(caller)) co_return;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [this, &caller](auto handler) {
        std::unique_lock lk(mu_);
        auto& queue = waiters_[caller];
        if (queue.empty()) rotation_.push_back(caller);
        queue.push_front(Wakeup<>(std::move(handler)));
        // Never empty: the holder itself waits in it now.
        hand_over(caller, lk);
      },
      asio::use_awaitable);
}

}  // namespace kovra::runtime
