/*
 * Builds the millisecond count from CLOCK_REALTIME, widening before it scales and truncating the
 * nanoseconds.
 */
#include "core/clock.h"

#include <ctime>

namespace kovra {

u128 now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec < 0) return 0;
  return static_cast<u128>(ts.tv_sec) * 1000 + static_cast<u128>(ts.tv_nsec) / 1000000;
}

}  // namespace kovra
