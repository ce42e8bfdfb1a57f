/*
 * Counts jobs from before they are posted until after their result is handed back, so that
 * wait_idle() can sleep until none is left in flight.
 */
#include "runtime/blocking_pool.h"

namespace kovra::runtime {

BlockingPool::BlockingPool(std::size_t threads) : pool_(threads) {}

BlockingPool::~BlockingPool() { pool_.join(); }

void BlockingPool::started() {
  std::lock_guard lock(mutex_);
  ++in_flight_;
}

void BlockingPool::finished() {
  std::lock_guard lock(mutex_);
  if (--in_flight_ == 0) idle_.notify_all();
}

void BlockingPool::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return in_flight_ == 0; });
}

BlockingPool& blocking_pool() {
  static BlockingPool pool(8);
  return pool;
}

}  // namespace kovra::runtime
