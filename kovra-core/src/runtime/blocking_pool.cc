#include "runtime/blocking_pool.h"

namespace kovra::runtime {

BlockingPool::BlockingPool(std::size_t threads) : pool_(threads) {}

BlockingPool::~BlockingPool() { pool_.join(); }

BlockingPool& blocking_pool() {
  static BlockingPool pool(8);
  return pool;
}

}  // namespace kovra::runtime
