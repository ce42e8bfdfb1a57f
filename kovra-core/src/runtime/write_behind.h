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

// How far apart the starts of two saves are kept: at least `min_gap`, and,
// when `bytes_per_second` is set, long enough that the bytes the last save
// wrote, spread over the gap that follows it, stay within that rate. A
// value that grows large is thus written less often rather than more
// bytes per second: with 1 MiB/s and 5 s, a file of up to 5 MiB is
// written at most once per 5 s, one of 20 MiB at most once per 20 s.
struct WritePace {
  std::chrono::milliseconds min_gap{0};
  uint64_t bytes_per_second = 0;  // 0: no bound on the rate

  // The gap after a save that wrote `bytes` (rounded up to whole ms).
  std::chrono::milliseconds gap_after(uint64_t bytes) const;
};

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
//
// A save that reports the bytes it wrote (SizedSaveFn) is paced by a
// WritePace: the gap after it grows with what it wrote. A throwing save
// keeps the gap of the save before it.
class WriteBehind : public std::enable_shared_from_this<WriteBehind> {
 public:
  using SaveFn = std::function<asio::awaitable<void>()>;
  // Returns the bytes the save wrote (0 when it wrote nothing).
  using SizedSaveFn = std::function<asio::awaitable<uint64_t>()>;

  static std::shared_ptr<WriteBehind> create(SaveFn save, std::chrono::milliseconds min_gap);
  // `home`: where the background saves run. A save may take locks that
  // callers wait for, and a lock handed to a task is held until that task
  // runs: on the executor of a caller whose work is queued behind its own
  // flood, every reader would wait that turn out too. Without one, a save
  // runs on the executor of the change that started it.
  static std::shared_ptr<WriteBehind> create(SizedSaveFn save, WritePace pace, asio::any_io_executor home = {});

  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;

  // A change was made. Starts the background save (on the home executor,
  // else on `ex`) unless one is already pending or running (that one, or
  // the one it runs next, covers this change). Never waits.
  void changed(const asio::any_io_executor& ex);

  // Waits for a running save, then saves at once, gap or not, when a
  // change is not yet written. Returns once every change marked before the
  // call is written (or its save failed).
  asio::awaitable<void> flush();

  // How many saves have run.
  uint64_t saves() const;
  // When the last save started (none before the first), and how long the
  // gap after it is: no background save starts before their sum.
  std::optional<std::chrono::steady_clock::time_point> last_start() const;
  std::chrono::milliseconds current_gap() const;

 private:
  WriteBehind(SizedSaveFn save, WritePace pace, asio::any_io_executor home);

  // The background task: waits out the gap, saves, and goes on while
  // changes arrived during the save.
  asio::awaitable<void> run_pending();
  // One save when the value is dirty; the caller holds running_.
  asio::awaitable<void> save_if_dirty();

  SizedSaveFn save_;
  WritePace pace_;
  const asio::any_io_executor home_;
  AsyncLock running_;
  mutable std::mutex mu_;
  bool dirty_ = false;
  bool scheduled_ = false;  // the background task is pending or running
  std::optional<std::chrono::steady_clock::time_point> last_start_;
  std::chrono::milliseconds gap_;  // after the last save
  uint64_t saves_ = 0;
};

}  // namespace kovra::runtime
