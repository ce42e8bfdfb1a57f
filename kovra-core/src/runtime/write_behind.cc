#include "runtime/write_behind.h"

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

std::shared_ptr<WriteBehind> WriteBehind::create(SaveFn save, std::chrono::milliseconds min_gap) {
  return std::shared_ptr<WriteBehind>(new WriteBehind(std::move(save), min_gap));
}

WriteBehind::WriteBehind(SaveFn save, std::chrono::milliseconds min_gap)
    : save_(std::move(save)), min_gap_(min_gap) {}

void WriteBehind::changed(const asio::any_io_executor& ex) {
  {
    std::lock_guard lock(mu_);
    dirty_ = true;
    if (scheduled_) return;
    scheduled_ = true;
  }
  // The task keeps this object alive until it ends.
  asio::co_spawn(ex, [self = shared_from_this()]() { return self->run_pending(); }, asio::detached);
}

asio::awaitable<void> WriteBehind::run_pending() {
  auto self = shared_from_this();
  asio::steady_timer gap(co_await asio::this_coro::executor);
  for (;;) {
    std::optional<std::chrono::steady_clock::time_point> due;
    {
      std::lock_guard lock(mu_);
      if (last_start_) due = *last_start_ + min_gap_;
    }
    if (due && *due > std::chrono::steady_clock::now()) {
      gap.expires_at(*due);
      co_await gap.async_wait(asio::use_awaitable);
    }
    {
      co_await running_.lock();
      Unlock unlock{running_};
      co_await save_if_dirty();
    }
    std::lock_guard lock(mu_);
    if (!dirty_) {
      scheduled_ = false;
      co_return;
    }
  }
}

asio::awaitable<void> WriteBehind::save_if_dirty() {
  {
    std::lock_guard lock(mu_);
    if (!dirty_) co_return;
    dirty_ = false;
    last_start_ = std::chrono::steady_clock::now();
  }
  try {
    co_await save_();
  } catch (...) {
    // Counted as done: the value in memory stays authoritative, and a
    // background task that died here would leave later changes unsaved.
  }
  std::lock_guard lock(mu_);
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

}  // namespace kovra::runtime
