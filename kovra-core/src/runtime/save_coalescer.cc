#include "runtime/save_coalescer.h"

#include <algorithm>

namespace kovra::runtime {

asio::awaitable<void> SaveCoalescer::save_through(uint64_t generation, SaveFn save) {
  if (covered_.load() >= generation) co_return;
  // Waiters queue here while a save runs; when it ends, those whose change
  // it included leave without writing.
  co_await running_.lock();
  struct Release {
    AsyncLock& lock;
    ~Release() { lock.unlock(); }
  } release{running_};
  if (covered_.load() >= generation) co_return;
  const uint64_t included = co_await save();
  saves_.fetch_add(1);
  // A save function that reports less than was asked for still ran; the
  // caller's change then counts as covered by it all the same.
  const uint64_t now_covered = std::max(included, generation);
  uint64_t seen = covered_.load();
  while (seen < now_covered && !covered_.compare_exchange_weak(seen, now_covered)) {
  }
}

}  // namespace kovra::runtime
