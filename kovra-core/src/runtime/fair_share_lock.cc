#include "runtime/fair_share_lock.h"

#include <algorithm>

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kovra::runtime {

asio::awaitable<void> FairShareLock::lock(const std::string& caller) {
  {
    std::lock_guard lk(mu_);
    // Nobody waits while the lock is free.
    if (!locked_) {
      start_turn(caller, last_end(caller));
      co_return;
    }
  }
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [this, &caller](auto handler) { enqueue(caller, Wakeup<>(std::move(handler)), false); }, asio::use_awaitable);
  // Ownership was handed over by a holder (or taken in enqueue()).
}

uint64_t FairShareLock::last_end(const std::string& caller) const {
  auto found = ended_.find(caller);
  return found == ended_.end() ? 0 : found->second;
}

void FairShareLock::start_turn(const std::string& caller, uint64_t at) {
  locked_ = true;
  holder_ = caller;
  turn_start_ = std::max(turn_start_, at);
  turn_started_ = clock_();
}

uint64_t FairShareLock::now_on_shared_clock() const {
  // The holder's time so far, but never past the first caller waiting, so
  // that a caller back from a pause goes before callers that kept asking.
  // Each does so at most once while a caller waits: its turn then ends
  // past that caller's tag, and is remembered until the shared clock has
  // gone past it.
  uint64_t now = turn_start_ + (clock_() - turn_started_);
  if (!next_.empty()) now = std::min(now, std::get<0>(next_.begin()->first));
  return now;
}

uint64_t FairShareLock::close_turn() {
  const uint64_t end = turn_start_ + (clock_() - turn_started_);
  ended_[holder_] = end;
  return end;
}

void FairShareLock::enqueue(const std::string& caller, Wakeup<> waiter, bool first) {
  std::unique_lock lk(mu_);
  if (!locked_) {
    // Released between the fast path and here.
    start_turn(caller, last_end(caller));
    lk.unlock();
    waiter.resume();
    return;
  }
  auto& queue = waiters_[caller];
  const bool new_caller = queue.empty();
  if (first) {
    queue.push_front(std::move(waiter));
  } else {
    queue.push_back(std::move(waiter));
  }
  // The holder's own caller queues for its next turn when this one closes.
  if (new_caller && caller != holder_) {
    const uint64_t ended = last_end(caller);
    next_.emplace(Tag{std::max(ended, now_on_shared_clock()), ended, asked_++}, caller);
  }
}

bool FairShareLock::hand_over(uint64_t closed_at, std::unique_lock<std::mutex>& lk) {
  if (waiters_.contains(holder_)) next_.emplace(Tag{closed_at, closed_at, asked_++}, holder_);
  if (next_.empty()) {
    locked_ = false;
    holder_.clear();
    turn_start_ = closed_at;  // where whoever takes it next starts
    forget_idle();
    return false;
  }
  auto first = next_.begin();
  const uint64_t at = std::get<0>(first->first);
  const std::string caller = std::move(first->second);
  next_.erase(first);
  auto queue = waiters_.find(caller);
  Wakeup<> waiter = std::move(queue->second.front());
  queue->second.pop_front();
  if (queue->second.empty()) waiters_.erase(queue);
  start_turn(caller, at);
  forget_idle();
  lk.unlock();
  waiter.resume();  // stays locked: ownership passes to the waiter
  return true;
}

void FairShareLock::forget_idle() {
  if (ended_.size() < forget_at_) return;
  // A caller whose last turn ended at or before the turn in progress
  // started would be tagged no earlier than that start were it to ask
  // now, as one never seen is.
  std::erase_if(ended_, [this](const auto& entry) { return entry.second <= turn_start_; });
  forget_at_ = std::max<size_t>(64, 2 * ended_.size());
}

void FairShareLock::unlock() {
  std::unique_lock lk(mu_);
  hand_over(close_turn(), lk);
}

bool FairShareLock::end_turn() {
  std::lock_guard lk(mu_);
  const uint64_t now = clock_();
  const uint64_t end = turn_start_ + (now - turn_started_);
  if (!next_.empty() && std::get<0>(next_.begin()->first) <= end) return true;
  turn_start_ = end;
  turn_started_ = now;
  return false;
}

bool FairShareLock::returning_caller_waits() const {
  std::lock_guard lk(mu_);
  if (next_.empty()) return false;
  const auto& [tag, last_end, asked] = next_.begin()->first;
  return tag > last_end;
}

asio::awaitable<void> FairShareLock::pass() {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [this](auto handler) {
        std::unique_lock lk(mu_);
        const uint64_t closed_at = close_turn();
        waiters_[holder_].push_front(Wakeup<>(std::move(handler)));
        // Never false: the holder itself waits now.
        hand_over(closed_at, lk);
      },
      asio::use_awaitable);
}

}  // namespace kovra::runtime
