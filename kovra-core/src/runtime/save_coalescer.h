#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "runtime/async_lock.h"

namespace kovra::runtime {

// Coalesces the saves of a value that many tasks change: a map kept in a
// file, say. Each change has a generation (counting up); a save copies the
// value as it stands when the save starts and reports the generation that
// copy includes. So a save covers every change made before it started, and
// of many callers waiting at once only the first after each save writes:
//
//   co_await saves.save_through(changed_at, [&]() -> asio::awaitable<uint64_t> {
//     Snapshot copy = co_await take_copy();   // the newest value
//     co_await write(copy);
//     co_return copy.generation;
//   });
//
// Rules kept: at most one save runs at a time; a caller returns only after
// a save that includes its change has finished (or was attempted: a failed
// write is the save function's business and covers the change just the
// same, so that callers do not queue up retrying a failing disk); a save
// that starts after a change includes it. Thread-safe.
class SaveCoalescer {
 public:
  using SaveFn = std::function<asio::awaitable<uint64_t>()>;

  SaveCoalescer() = default;
  SaveCoalescer(const SaveCoalescer&) = delete;
  SaveCoalescer& operator=(const SaveCoalescer&) = delete;

  asio::awaitable<void> save_through(uint64_t generation, SaveFn save);

  // The newest generation a finished save included (0 before any).
  uint64_t covered() const { return covered_.load(); }
  // How many saves have run.
  uint64_t saves() const { return saves_.load(); }

 private:
  AsyncLock running_;
  std::atomic<uint64_t> covered_{0};
  std::atomic<uint64_t> saves_{0};
};

}  // namespace kovra::runtime
