#pragma once

#include <deque>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "runtime/wakeup.h"

namespace kovra::runtime {

// An asynchronous, first-come-first-served lock. A task that waits for it is
// suspended, never blocks its thread, and may be resumed on any thread of a
// multi-threaded io_context. It may be held across suspension points.
// Waiters get the lock in the order in which they asked; a release hands
// it straight to the oldest waiter, so nobody can barge in between.
//
// Not recursive. Waiting is not cancellable. The lock must be released and
// have no waiters when it is destroyed, and no waiter may outlive the
// io_context that runs it.
class AsyncLock {
 public:
  AsyncLock() = default;
  AsyncLock(const AsyncLock&) = delete;
  AsyncLock& operator=(const AsyncLock&) = delete;

  // Completes once the calling task owns the lock.
  asio::awaitable<void> lock();

  // Takes the lock when it is free and nobody waits; never suspends.
  bool try_lock();

  // Releases the lock. The caller must own it.
  void unlock();

 private:
  void enqueue(Wakeup<> waiter);

  std::mutex mu_;
  bool locked_ = false;
  std::deque<Wakeup<>> waiters_;
};

}  // namespace kovra::runtime
