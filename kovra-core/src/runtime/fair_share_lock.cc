#include "runtime/fair_share_lock.h"

#include <algorithm>

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kovra::runtime {

class FairShareLock::Ticket {
 public:
  explicit Ticket(FairShareLock& lock) : lock_(lock) {}

  // The lock is this ticket's holder's now.
  void grant() {
    std::unique_lock lk(mu_);
    if (forsaken_) {
      lk.unlock();
      lock_.unlock();
      return;
    }
    granted_ = true;
    if (waiting_) {
      Wakeup<> waiting = std::move(*waiting_);
      waiting_.reset();
      lk.unlock();
      waiting.resume();
    }
  }
  void wait(Wakeup<> waiter) {
    std::unique_lock lk(mu_);
    if (!granted_) {
      waiting_.emplace(std::move(waiter));
      return;
    }
    lk.unlock();
    waiter.resume();
  }
  void forsake() {
    std::unique_lock lk(mu_);
    if (!granted_) {
      forsaken_ = true;
      return;
    }
    lk.unlock();
    lock_.unlock();
  }

 private:
  FairShareLock& lock_;
  std::mutex mu_;
  bool granted_ = false, forsaken_ = false;
  std::optional<Wakeup<>> waiting_;
};

asio::awaitable<void> FairShareLock::lock(const std::string& caller) {
  std::shared_ptr<Ticket> ticket;
  {
    std::lock_guard lk(mu_);
    // Nobody waits while the lock is free.
    if (!locked_) {
      start_turn(caller, last_end(caller));
      co_return;
    }
    ticket = std::make_shared<Ticket>(*this);
    enqueue(caller, ticket);
  }
  co_await regain(std::move(ticket));
}

asio::awaitable<void> FairShareLock::regain(std::shared_ptr<Ticket> ticket) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&ticket](auto handler) { ticket->wait(Wakeup<>(std::move(handler))); }, asio::use_awaitable);
}

void FairShareLock::forsake(const std::shared_ptr<Ticket>& ticket) { ticket->forsake(); }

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

uint64_t FairShareLock::held_to(uint64_t now) const { return turn_start_ + (now - turn_started_); }

uint64_t FairShareLock::now_on_shared_clock() const {
  // The holder's time so far, but never past the first caller waiting, so
  // that a caller back from a pause goes before callers that kept asking.
  // Each does so at most once while a caller waits: its turn then ends
  // past that caller's tag, and is remembered until the shared clock has
  // gone past it.
  uint64_t now = held_to(clock_());
  if (!next_.empty()) now = std::min(now, std::get<0>(next_.begin()->first));
  return now;
}

uint64_t FairShareLock::close_turn() {
  const uint64_t end = held_to(clock_());
  ended_[holder_] = end;
  return end;
}

void FairShareLock::enqueue(const std::string& caller, std::shared_ptr<Ticket> waiter) {
  auto& queue = waiters_[caller];
  const bool new_caller = queue.empty();
  queue.push_back(std::move(waiter));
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
  std::shared_ptr<Ticket> waiter = std::move(queue->second.front());
  queue->second.pop_front();
  if (queue->second.empty()) waiters_.erase(queue);
  start_turn(caller, at);
  forget_idle();
  lk.unlock();
  waiter->grant();  // stays locked: ownership passes to the waiter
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
  const uint64_t end = held_to(now);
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

std::shared_ptr<FairShareLock::Ticket> FairShareLock::give_up() {
  auto ticket = std::make_shared<Ticket>(*this);
  std::unique_lock lk(mu_);
  const uint64_t closed_at = close_turn();
  waiters_[holder_].push_front(ticket);
  // Never false: the holder itself waits now.
  hand_over(closed_at, lk);
  return ticket;
}

asio::awaitable<void> FairShareLock::pass() { co_await regain(give_up()); }

}  // namespace kovra::runtime
