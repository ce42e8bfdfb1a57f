#pragma once

#include <deque>
#include <functional>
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

  // Runs `action` as the lock's owner without waiting for it: at once, on
  // the calling thread, when the lock is free; otherwise the owner runs it
  // as it releases the lock, before anyone else takes it, so every task
  // that takes the lock after this call finds it done. Each hand-over
  // needs the next owner's task to be scheduled; under load, a queue of
  // small changes waiting for the lock kept it owned by a task that was
  // not running most of the time, and every reader behind them waited. A
  // change whose caller needs nothing back is left with the owner instead.
  // `action` must not suspend, throw or take this lock.
  void run_or_leave(std::function<void()> action);

  // Releases the lock, after running the actions left with it. The caller
  // must own it.
  void unlock();

 private:
  void enqueue(Wakeup<> waiter);

  std::mutex mu_;
  bool locked_ = false;
  std::deque<Wakeup<>> waiters_;
  std::deque<std::function<void()>> left_;
};

}  // namespace kovra::runtime
