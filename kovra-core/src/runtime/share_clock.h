#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace kovra::runtime {

// Readings of a steady clock in any unit, for what shares something out
// by how long each user held it. Tests give one of their own.
using ShareClock = std::function<uint64_t()>;

// steady_clock's nanoseconds.
inline uint64_t steady_nanoseconds() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

}  // namespace kovra::runtime
