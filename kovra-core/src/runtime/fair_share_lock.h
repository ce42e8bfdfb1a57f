#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "runtime/share_clock.h"
#include "runtime/wakeup.h"

namespace kovra::runtime {

// An asynchronous lock shared out between callers, each named by a key (a
// source address, say), by how long each has held it. Holders work in
// turns; when a turn ends, the caller that has had the least of the lock
// goes next. Every caller's use is kept on one clock of held time, as a
// fair scheduler keeps its tasks': a caller's next turn is tagged with the
// time at which its last one ended on that clock, or with the time of the
// turn in progress when it was not waiting (what it had before it went
// idle is not held against it, nor for it). The waiting caller with the
// lowest tag goes next; among equal ones, the one whose last turn ended
// first (so one back from a pause goes before those tagged with the turn
// in progress by their own last turns), then the first to ask.
//
// So callers that keep asking share the lock evenly by time, however many
// requests each has queued, and a caller that comes back after a pause
// waits only for the turn in progress. Among one caller's own requests the
// order is first come, first served, except that a holder passing in the
// middle of its work goes first among them: its caller's next turn
// continues that work rather than starting another.
//
// A holder that is done unlocks; one with more to do ends its turn
// (end_turn) and, when told that another caller goes first, passes. Same
// rules as AsyncLock otherwise: not recursive, waiting is not cancellable,
// no waiter may outlive the io_context that runs it.
class FairShareLock {
 public:
  explicit FairShareLock(ShareClock clock = steady_nanoseconds) : clock_(std::move(clock)) {}
  FairShareLock(const FairShareLock&) = delete;
  FairShareLock& operator=(const FairShareLock&) = delete;

  // Completes once `caller`'s turn has come and the calling task holds the
  // lock.
  asio::awaitable<void> lock(const std::string& caller);
  // Ends the holder's turn and releases the lock.
  void unlock();
  // Ends the holder's turn. False when the holder goes on, in a new turn;
  // true when another caller's turn comes first, and the holder must pass.
  bool end_turn();
  // Whether the caller whose turn comes first is one back from a pause
  // (put at the time of the turn in progress, not at its own last turn's
  // end): a holder with more to do may end its turn early for it.
  bool returning_caller_waits() const;
  // Gives the lock to the caller whose turn comes first and completes once
  // the holder's is back; the holder goes first among its caller's
  // waiters. When its turn still comes first, completes holding the lock.
  asio::awaitable<void> pass();

  // A place in the line of a caller, handed over to the lock: its turn
  // has come once the lock grants it.
  class Ticket;
  // pass() in two halves, for a holder that must let go where it cannot
  // wait (on a thread of blocking work): give_up() hands the lock over at
  // once, from any thread, and returns the holder's place; regain() waits
  // for that place's turn. A ticket that will never be regained (its
  // request ending) is given to forsake(), which lets the turn go on when
  // it comes.
  std::shared_ptr<Ticket> give_up();
  asio::awaitable<void> regain(std::shared_ptr<Ticket> ticket);
  void forsake(const std::shared_ptr<Ticket>& ticket);

 private:
  // The next turn's start on the shared clock, where the caller's last
  // turn ended, and the order asked in.
  using Tag = std::tuple<uint64_t, uint64_t, uint64_t>;

  // The turn in progress ends now: its caller is tagged with where it
  // ended on the shared clock, which this returns.
  uint64_t close_turn();
  // Where the turn in progress has got to on the shared clock at `now`, a
  // reading of clock_.
  uint64_t held_to(uint64_t now) const;
  // Where a caller that asks now is put on the shared clock, unless its
  // own last turn ended later.
  uint64_t now_on_shared_clock() const;
  // `caller` takes the lock, its turn tagged `at` (or later: the shared
  // clock never goes back).
  void start_turn(const std::string& caller, uint64_t at);
  uint64_t last_end(const std::string& caller) const;
  // Hands the lock to the waiter whose turn comes first, taken out; false
  // when nobody waits. The holder's turn must have been closed, at
  // `closed_at` on the shared clock.
  bool hand_over(uint64_t closed_at, std::unique_lock<std::mutex>& lk);
  void enqueue(const std::string& caller, std::shared_ptr<Ticket> waiter);
  // A caller not waiting, tagged at or before the turn in progress, is no
  // different from one never seen: such tags are dropped once there are
  // many.
  void forget_idle();

  ShareClock clock_;
  mutable std::mutex mu_;
  bool locked_ = false;
  std::string holder_;
  uint64_t turn_start_ = 0;    // on the shared clock
  uint64_t turn_started_ = 0;  // a reading of clock_
  uint64_t asked_ = 0;
  // Callers with waiters, other than the holder's, by their next turn.
  std::map<Tag, std::string> next_;
  std::unordered_map<std::string, std::deque<std::shared_ptr<Ticket>>> waiters_;
  // Where each caller's last turn ended on the shared clock.
  std::unordered_map<std::string, uint64_t> ended_;
  size_t forget_at_ = 64;
};

}  // namespace kovra::runtime
