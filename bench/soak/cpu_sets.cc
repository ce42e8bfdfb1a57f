/*
 * Parses a textual CPU list into a CPU set and binds the calling thread to such a set, either for
 * good or for the lifetime of a ScopedCpus.
 */
#include "cpu_sets.h"

#include <algorithm>
#include <cstdlib>

namespace kovra::bench {

std::optional<cpu_set_t> parse_cpu_list(const std::string& list) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::size_t at = 0;
  while (at < list.size()) {
    // Without a further comma find gives npos, so min ends the part at the end of the list.
    // "0-2,5" yields "0-2", then "5".
    const std::size_t end = std::min(list.find(',', at), list.size());
    const std::string part = list.substr(at, end - at);
    char* rest = nullptr;
    const long first = std::strtol(part.c_str(), &rest, 10);
    long last = first;
    if (rest == part.c_str()) return std::nullopt;
    if (*rest == '-') {
      const char* from = rest + 1;
      last = std::strtol(from, &rest, 10);
      if (rest == from) return std::nullopt;
    }
    if (*rest != '\0' || first < 0 || last < first || last >= CPU_SETSIZE) return std::nullopt;
    for (long cpu = first; cpu <= last; ++cpu) CPU_SET(static_cast<int>(cpu), &set);
    at = end + 1;
  }
  if (CPU_COUNT(&set) == 0) return std::nullopt;
  return set;
}

bool run_calling_thread_on(const cpu_set_t& cpus) { return sched_setaffinity(0, sizeof cpus, &cpus) == 0; }

ScopedCpus::ScopedCpus(const std::optional<cpu_set_t>& cpus) {
  if (!cpus) return;
  cpu_set_t old;
  if (sched_getaffinity(0, sizeof old, &old) != 0) return;
  // The old set is kept only if the switch worked, so the destructor undoes nothing that was not
  // done.
  if (run_calling_thread_on(*cpus)) old_ = old;
}

ScopedCpus::~ScopedCpus() {
  if (old_) run_calling_thread_on(*old_);
}

}  // namespace kovra::bench
