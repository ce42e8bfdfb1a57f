#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>

namespace kovra::runtime {

namespace asio = boost::asio;

// Work of many sources (connections grouped by source address) run on one
// shared executor, the sources in rotation: each piece of work handed to a
// source's lane is run by the pool in its turn, one piece of each source
// with work waiting before a second of any. The pool still runs as much
// of this work as before and in as many threads; only which source's work
// comes next changes, so a caller from a new address waits for one piece
// of each busy source, not for every piece a flood of connections from
// one address has queued. Within one source, work runs in the order it
// was handed over (a strand above a lane serialises each connection).
class SourceLanes : public std::enable_shared_from_this<SourceLanes> {
 public:
  class Executor;

  static std::shared_ptr<SourceLanes> make(asio::any_io_executor pool) {
    return std::shared_ptr<SourceLanes>(new SourceLanes(std::move(pool)));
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
  struct Lane {
    std::string source;
    std::deque<std::unique_ptr<Task>> tasks;  // guarded by the owner's mutex
    bool in_rotation = false;
  };

  explicit SourceLanes(asio::any_io_executor pool) : pool_(std::move(pool)) {}

  template <class F>
  void submit(const std::shared_ptr<Lane>& lane, F&& f) {
    auto task = std::make_unique<TaskOf<std::decay_t<F>>>(std::forward<F>(f));
    {
      std::lock_guard lk(mu_);
      lane->tasks.push_back(std::move(task));
      if (!std::exchange(lane->in_rotation, true)) rotation_.push_back(lane);
    }
    // One run for each task: the pool runs as many of them as before.
    asio::post(pool_, RunNext{shared_from_this()});
  }
  // Runs the next task in rotation; dropped unrun (the pool shutting
  // down), drops one instead, so that no task, and nothing it holds (a
  // strand and with it these lanes), outlives the pool.
  struct RunNext {
    std::shared_ptr<SourceLanes> lanes;
    RunNext(std::shared_ptr<SourceLanes> l) : lanes(std::move(l)) {}
    RunNext(RunNext&& other) noexcept : lanes(std::move(other.lanes)) {}
    RunNext& operator=(RunNext&&) = delete;
    ~RunNext() {
      if (lanes) lanes->next_task();
    }
    void operator()() {
      std::unique_ptr<Task> task = std::exchange(lanes, nullptr)->next_task();
      if (task) task->run();
    }
  };
  // The next task in rotation, taken out (none when no lane has one).
  std::unique_ptr<Task> next_task();

  asio::any_io_executor pool_;
  std::mutex mu_;
  std::deque<std::shared_ptr<Lane>> rotation_;  // lanes with tasks, in turn order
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
