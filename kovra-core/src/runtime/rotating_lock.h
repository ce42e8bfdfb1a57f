#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "runtime/wakeup.h"

namespace kovra::runtime {

// An asynchronous lock taken in turns by callers, each named by a key (a
// source address, say). Callers that wait are served one turn each in
// rotation, so a caller that asks once waits at most one turn of every
// other caller waiting, however many requests those have queued. Among
// one caller's own requests the order is first come, first served, except
// that a holder giving way in the middle of its work (pass) goes first
// among them: its caller's next turn continues that work rather than
// starting another.
//
// A holder that is done unlocks; one that has more to do and sees another
// caller waiting (others_waiting) passes. Either moves its caller behind
// every other caller waiting. Same rules as AsyncLock otherwise: not
// recursive, waiting is not cancellable, no waiter may outlive the
// io_context that runs it.
class RotatingLock {
 public:
  RotatingLock() = default;
  RotatingLock(const RotatingLock&) = delete;
  RotatingLock& operator=(const RotatingLock&) = delete;

  // Completes once `caller`'s turn has come and the calling task holds the
  // lock.
  asio::awaitable<void> lock(const std::string& caller);
  // Releases the lock, held for `caller`.
  void unlock(const std::string& caller);
  // Gives the lock to the next caller in rotation and completes once the
  // turn is back; the holder goes first among its caller's waiters. When
  // no other caller waits, completes at once, still holding the lock.
  asio::awaitable<void> pass(const std::string& caller);
  // Whether a caller other than `caller` waits for a turn.
  bool others_waiting(const std::string& caller) const;

 private:
  // The next waiter in rotation, taken out, with the lock handed to it;
  // false when nobody waits. Moves `served` behind every other caller.
  bool hand_over(const std::string& served, std::unique_lock<std::mutex>& lk);
  void enqueue(const std::string& caller, Wakeup<> waiter, bool first);

  mutable std::mutex mu_;
  bool locked_ = false;
  // Callers with waiters, in the order of their next turns.
  std::deque<std::string> rotation_;
  std::unordered_map<std::string, std::deque<Wakeup<>>> waiters_;
};

}  // namespace kovra::runtime
