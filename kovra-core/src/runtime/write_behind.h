#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "runtime/async_lock.h"

namespace kovra::runtime {

// Saves a value that many tasks change behind their changes, at a bounded
// rate: a map kept in one file, say, which would otherwise be rewritten
// whole on every change. A change marks the value dirty and returns; a
// background save follows, at once when the last save started at least
// `min_gap` ago, else when that gap is over. A save writes the value as it
// stands when it starts, so it covers every change made before; a burst of
// changes costs one save per gap, however many changes it holds.
//
//   auto saves = WriteBehind::create(save_copy, std::chrono::seconds(5));
//   change_value();
//   saves->changed(executor);   // never waits
//   ...
//   co_await saves->flush();    // at shutdown: write what is not yet written
//
// At most one save runs at a time. The save function reports its own
// failures; a failed (or throwing) save counts as done, and the next
// change schedules another. Thread-safe.
class WriteBehind : public std::enable_shared_from_this<WriteBehind> {
 public:
  using SaveFn = std::function<asio::awaitable<void>()>;

  static std::shared_ptr<WriteBehind> create(SaveFn save, std::chrono::milliseconds min_gap);

  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;

  // A change was made. Starts the background save on `ex` unless one is
  // already pending or running (that one, or the one it runs next, covers
  // this change). Never waits.
  void changed(const asio::any_io_executor& ex);

  // Waits for a running save, then saves at once, gap or not, when a
  // change is not yet written. Returns once every change marked before the
  // call is written (or its save failed).
  asio::awaitable<void> flush();

  // How many saves have run.
  uint64_t saves() const;

 private:
  WriteBehind(SaveFn save, std::chrono::milliseconds min_gap);

  // The background task: waits out the gap, saves, and goes on while
  // changes arrived during the save.
  asio::awaitable<void> run_pending();
  // One save when the value is dirty; the caller holds running_.
  asio::awaitable<void> save_if_dirty();

  SaveFn save_;
  std::chrono::milliseconds min_gap_;
  AsyncLock running_;
  mutable std::mutex mu_;
  bool dirty_ = false;
  bool scheduled_ = false;  // the background task is pending or running
  std::optional<std::chrono::steady_clock::time_point> last_start_;
  uint64_t saves_ = 0;
};

}  // namespace kovra::runtime
