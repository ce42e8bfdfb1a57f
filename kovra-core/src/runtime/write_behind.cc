/*
 * Coalesces changes into paced saves. changed() sets dirty_ and spawns at most one run_pending()
 * task, which waits out the gap and then calls save_if_dirty(); flush() calls the same function
 * without that wait. running_ is held across a whole save, so saves cannot overlap, while mu_
 * guards the flags, gap_ and counters for short stretches and is not held over a co_await. Where
 * both are needed, running_ is taken first.
 */
#include "runtime/write_behind.h"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kovra::runtime {
namespace {

struct Unlock {
  AsyncLock& lock;
  ~Unlock() { lock.unlock(); }
};

}  // namespace

std::chrono::milliseconds WritePace::gap_after(uint64_t bytes) const {
  if (bytes_per_second == 0) return min_gap;
  // Rounded up, so that the rate holds to the byte; a count that no file
  // reaches saturates (at about 35 years) rather than wrapping.
  constexpr uint64_t kMaxMs = uint64_t{1} << 40;
  // Whole seconds and the remainder are converted apart, so bytes is not multiplied by 1000 as a
  // whole. 5 MiB + 1 byte at 1 MiB/s gives whole 5 and part 1, hence 5000 + 1 = 5001 ms.
  const uint64_t whole = bytes / bytes_per_second;
  const uint64_t part = bytes % bytes_per_second;
  uint64_t ms = kMaxMs;
  if (whole < kMaxMs / 1000) ms = whole * 1000 + (part * 1000 + bytes_per_second - 1) / bytes_per_second;
  return std::max(min_gap, std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(ms)));
}

std::shared_ptr<WriteBehind> WriteBehind::create(SaveFn save, std::chrono::milliseconds min_gap) {
  SizedSaveFn sized = [save = std::move(save)]() -> asio::awaitable<uint64_t> {
    co_await save();
    co_return 0;
  };
  // With a rate of 0, gap_after() returns min_gap whatever byte count the wrapper reports.
  return create(std::move(sized), WritePace{min_gap, 0});
}

std::shared_ptr<WriteBehind> WriteBehind::create(SizedSaveFn save, WritePace pace, asio::any_io_executor home) {
  return std::shared_ptr<WriteBehind>(new WriteBehind(std::move(save), pace, std::move(home)));
}

WriteBehind::WriteBehind(SizedSaveFn save, WritePace pace, asio::any_io_executor home)
    : save_(std::move(save)), pace_(pace), home_(std::move(home)), gap_(pace.min_gap) {}

void WriteBehind::changed(const asio::any_io_executor& ex) {
  {
    std::lock_guard lock(mu_);
    dirty_ = true;
    if (scheduled_) return;
    scheduled_ = true;
  }
  // The task keeps this object alive until it ends.
  asio::co_spawn(home_ ? home_ : ex, [self = shared_from_this()]() { return self->run_pending(); }, asio::detached);
}

asio::awaitable<void> WriteBehind::run_pending() {
  auto self = shared_from_this();
  asio::steady_timer gap(co_await asio::this_coro::executor);
  for (;;) {
    std::optional<std::chrono::steady_clock::time_point> due;
    {
      std::lock_guard lock(mu_);
      if (last_start_) due = *last_start_ + gap_;
    }
    if (due && *due > std::chrono::steady_clock::now()) {
      gap.expires_at(*due);
      co_await gap.async_wait(asio::use_awaitable);
    }
    {
      co_await running_.lock();
      Unlock unlock{running_};
      bool early = false;
      {
        // A flush may have saved while this task waited: its gap counts.
        std::lock_guard lock(mu_);
        early = last_start_ && *last_start_ + gap_ > std::chrono::steady_clock::now();
      }
      // Leaving the block releases running_, so a flush can get in while this task waits again.
      if (early) continue;
      co_await save_if_dirty();
    }
    std::lock_guard lock(mu_);
    // The check and the reset share one hold of mu_: a concurrent changed() is either seen here as
    // dirty_, or finds scheduled_ false and spawns a new task. Split in two, a change could fall
    // between them and stay unsaved.
    if (!dirty_) {
      scheduled_ = false;
      co_return;
    }
  }
}

asio::awaitable<void> WriteBehind::save_if_dirty() {
  std::chrono::steady_clock::time_point start;
  {
    std::lock_guard lock(mu_);
    if (!dirty_) co_return;
    // Cleared before the save reads the value, so a change made during the save sets it again and
    // earns another save.
    dirty_ = false;
    start = std::chrono::steady_clock::now();
    last_start_ = start;
  }
  std::optional<uint64_t> bytes;
  try {
    bytes = co_await save_();
  } catch (...) {
    // Counted as done: the value in memory stays authoritative, and a
    // background task that died here would leave later changes unsaved.
  }
  std::lock_guard lock(mu_);
  if (bytes) gap_ = pace_.gap_after(*bytes);
  ++saves_;
}

asio::awaitable<void> WriteBehind::flush() {
  co_await running_.lock();
  Unlock unlock{running_};
  co_await save_if_dirty();
}

uint64_t WriteBehind::saves() const {
  std::lock_guard lock(mu_);
  return saves_;
}

std::optional<std::chrono::steady_clock::time_point> WriteBehind::last_start() const {
  std::lock_guard lock(mu_);
  return last_start_;
}

std::chrono::milliseconds WriteBehind::current_gap() const {
  std::lock_guard lock(mu_);
  return gap_;
}

}  // namespace kovra::runtime
