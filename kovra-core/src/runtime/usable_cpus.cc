/*
 * Derives thread counts from the process's scheduling affinity mask.
 */
#include "runtime/usable_cpus.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace kovra::runtime {

unsigned usable_cpus() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) return std::max(1, CPU_COUNT(&cpus));
  // hardware_concurrency() may return 0 when the count is unknown.
  return std::max(1u, std::thread::hardware_concurrency());
}

unsigned pool_threads() { return std::max(2u, usable_cpus()); }

}  // namespace kovra::runtime
