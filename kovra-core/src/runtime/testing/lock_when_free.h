#pragma once

#include <chrono>
#include <stdexcept>
#include <thread>

#include "runtime/async_mutex.h"

namespace kovra::runtime::testing {

// The guard of `mutex` once no task holds it, for a test thread that reads
// shared state while the server's own threads may still hold it (a
// reputation save renders the store under its lock). Only for state whose
// holders run on other threads than the caller; throws when the lock is
// still held after `bound`.
template <typename T>
typename AsyncMutex<T>::Guard lock_when_free(AsyncMutex<T>& mutex,
                                             std::chrono::steady_clock::duration bound = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (auto guard = mutex.try_lock()) return std::move(*guard);
    if (std::chrono::steady_clock::now() >= deadline) throw std::runtime_error("lock still held");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace kovra::runtime::testing
