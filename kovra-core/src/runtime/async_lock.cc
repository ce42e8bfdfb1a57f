/*
 * Builds the lock from a flag and two queues, one of suspended waiters and one of actions left for
 * the owner, guarded by a mutex. That mutex is released before an action runs or a waiter resumes,
 * so either may reach this object again without deadlocking on it.
 */
#include "runtime/async_lock.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kovra::runtime {

asio::awaitable<void> AsyncLock::lock() {
  if (try_lock()) co_return;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [this](auto handler) { enqueue(Wakeup<>(std::move(handler))); }, asio::use_awaitable);
  // Ownership was handed over by unlock() (or taken in enqueue()).
}

bool AsyncLock::try_lock() {
  std::lock_guard lk(mu_);
  if (locked_) return false;
  locked_ = true;
  return true;
}

void AsyncLock::enqueue(Wakeup<> waiter) {
  std::unique_lock lk(mu_);
  if (!locked_) {
    // Released between the fast path and here.
    locked_ = true;
    lk.unlock();
    waiter.resume();
    return;
  }
  waiters_.push_back(std::move(waiter));
}

void AsyncLock::run_or_leave(std::function<void()> action) {
  {
    std::lock_guard lk(mu_);
    if (locked_) {
      left_.push_back(std::move(action));
      return;
    }
    locked_ = true;
  }
  action();
  unlock();
}

void AsyncLock::unlock() {
  std::unique_lock lk(mu_);
  // More actions can be left while a batch runs without mu_, hence the loop. locked_ stays true
  // meanwhile, so nobody else gets in.
  while (!left_.empty()) {
    std::deque<std::function<void()>> actions;
    actions.swap(left_);
    lk.unlock();
    for (auto& action : actions) action();
    lk.lock();
  }
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  Wakeup<> next = std::move(waiters_.front());
  waiters_.pop_front();
  lk.unlock();
  next.resume();  // stays locked: ownership passes to `next`
}

}  // namespace kovra::runtime
