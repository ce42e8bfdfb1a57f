#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>

#include "runtime/share_clock.h"

namespace kovra::runtime {

namespace asio = boost::asio;

// Work of many sources (connections grouped by source address) run on one
// shared executor, the sources sharing its threads by the time their work
// takes. Each piece of work handed to a source's lane is run by the pool
// when its lane's turn comes: the lane with work waiting whose source's
// work so far has taken the least goes next, on one clock of run time (as
// a fair scheduler keeps its tasks'). A source that had no work waiting is
// put at the time of the piece taken last, so what it ran before its pause
// is not held against it, and goes before the lanes that kept running,
// once each while they wait. The pool still runs as much of this work as
// before and in as many threads; only which source's work comes next
// changes, so a caller from an address that was quiet waits for a thread
// to be free, not for a piece of each busy source nor for every piece a
// flood of connections from one address has queued. Within one source,
// work runs in the order it was handed over (a strand above a lane
// serialises each connection).
class SourceLanes : public std::enable_shared_from_this<SourceLanes> {
 public:
  class Executor;

  // `runners`: how many tasks the pool may be running or have queued at
  // once, best its number of threads. Each runner takes the next task when
  // one is done, so the pool's queue stays that short: anything else
  // posted there, the socket readiness check among it, waits for a few
  // tasks, not for every task the lanes hold.
  static std::shared_ptr<SourceLanes> make(asio::any_io_executor pool, std::size_t runners,
                                           ShareClock clock = steady_nanoseconds) {
    return std::shared_ptr<SourceLanes>(new SourceLanes(std::move(pool), runners, std::move(clock)));
  }

  // The lane of `source`: one for all its connections while any is open.
  Executor lane(const std::string& source);

 private:
  struct Task {
    virtual ~Task() = default;
    virtual void run() = 0;
  };
  template <class F>
  struct TaskOf final : Task {
    explicit TaskOf(F&& f) : f(std::move(f)) {}
    void run() override { std::move(f)(); }
    F f;
  };
  // Where a lane with work waiting stands: its turn's place on the shared
  // clock, where its own work so far ended, and the order it was placed in.
  using Place = std::tuple<uint64_t, uint64_t, uint64_t>;
  struct Lane {
    std::string source;
    // Guarded by the owner's mutex, as is everything below.
    std::deque<std::unique_ptr<Task>> tasks;
    // Where its work so far ends on the shared clock, the tasks running
    // counted at what its tasks typically take until they are done.
    uint64_t used_to = 0;
    uint64_t typical = 0;  // a running mean of what its tasks took
    std::optional<Place> place;  // while it has work waiting
  };
  struct Taken {
    std::unique_ptr<Task> task;
    std::shared_ptr<Lane> lane;
    uint64_t charged = 0;  // what its lane was counted for it when taken
  };

  SourceLanes(asio::any_io_executor pool, std::size_t runners, ShareClock clock)
      : pool_(std::move(pool)), max_runners_(std::max<std::size_t>(1, runners)), clock_fn_(std::move(clock)) {}

  template <class F>
  void submit(const std::shared_ptr<Lane>& lane, F&& f) {
    std::unique_ptr<Task> task = std::make_unique<TaskOf<std::decay_t<F>>>(std::forward<F>(f));
    bool start_runner = false;
    {
      std::lock_guard lk(mu_);
      if (!stopped_) {
        lane->tasks.push_back(std::move(task));
        if (!lane->place) place(lane);
        if (runners_ < max_runners_) {
          ++runners_;
          start_runner = true;
        }
      }
    }
    // Not run once the pool has shut down; dropped here, outside the lock.
    task.reset();
    if (start_runner) asio::post(pool_, RunNext{shared_from_this()});
  }
  // Runs the next task, counts the time it took against its lane, and
  // goes on to the next while any lane has one waiting; dropped unrun (the
  // pool shutting down), drops every task instead, so that no task, and
  // nothing it holds (a strand and with it these lanes), outlives the pool.
  struct RunNext {
    std::shared_ptr<SourceLanes> lanes;
    RunNext(std::shared_ptr<SourceLanes> l) : lanes(std::move(l)) {}
    RunNext(RunNext&& other) noexcept : lanes(std::move(other.lanes)) {}
    RunNext& operator=(RunNext&&) = delete;
    ~RunNext() {
      if (lanes) lanes->stop();
    }
    void operator()() {
      std::shared_ptr<SourceLanes> owner = std::exchange(lanes, nullptr);
      Taken taken = owner->next_task();
      if (!taken.task) return;
      const uint64_t started = owner->clock_fn_();
      taken.task->run();
      taken.task.reset();
      // Posted again rather than looping here, so that what else the pool
      // has queued runs in between.
      if (owner->ran(taken, owner->clock_fn_() - started)) asio::post(owner->pool_, RunNext{owner});
    }
  };
  // The next task of the lane whose turn comes first, taken out; none when
  // no lane has one, and then the runner asking stops.
  Taken next_task();
  // Counts what a task took against its lane. True when a task waits, for
  // the runner that ran this one; false when it stops.
  bool ran(const Taken& taken, uint64_t took);
  // Drops every task waiting and every one handed over from now on.
  void stop();
  // Puts a lane that has work waiting among the others.
  void place(const std::shared_ptr<Lane>& lane);

  asio::any_io_executor pool_;
  const std::size_t max_runners_;
  const ShareClock clock_fn_;
  std::mutex mu_;
  // Lanes with work waiting, by their places.
  std::map<Place, std::shared_ptr<Lane>> waiting_;
  uint64_t clock_ = 0;  // the place of the task taken last
  uint64_t placed_ = 0;
  std::size_t runners_ = 0;  // posted to the pool or running
  bool stopped_ = false;
  std::unordered_map<std::string, std::weak_ptr<Lane>> lanes_;
};

// An executor that hands its work to one source's lane. Copies share it.
class SourceLanes::Executor {
 public:
  Executor(std::shared_ptr<SourceLanes> lanes, std::shared_ptr<Lane> lane)
      : lanes_(std::move(lanes)), lane_(std::move(lane)) {}

  template <class F>
  void execute(F&& f) const {
    lanes_->submit(lane_, std::forward<F>(f));
  }
  asio::execution_context& query(asio::execution::context_t) const noexcept {
    return asio::query(lanes_->pool_, asio::execution::context);
  }
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.never;
  }
  Executor require(asio::execution::blocking_t::never_t) const { return *this; }
  friend bool operator==(const Executor& a, const Executor& b) noexcept { return a.lane_ == b.lane_; }
  friend bool operator!=(const Executor& a, const Executor& b) noexcept { return a.lane_ != b.lane_; }

 private:
  std::shared_ptr<SourceLanes> lanes_;
  std::shared_ptr<Lane> lane_;
};

}  // namespace kovra::runtime
