#pragma once

// CPU sets for the parts of a soak, so that the load generators do not
// take the node's cores: a real deployment has its attackers on other
// machines. Only where each part may run is set; no priority, no nice.
#include <sched.h>

#include <optional>
#include <string>

namespace kovra::bench {

// A list such as "0-2,5"; nullopt when empty or malformed.
std::optional<cpu_set_t> parse_cpu_list(const std::string& list);

// The calling thread runs on cpus from now on; threads and processes it
// starts inherit them. False when the kernel refuses the set.
bool run_calling_thread_on(const cpu_set_t& cpus);

// While alive, the calling thread runs on cpus (when given); the old set
// comes back at the end, so a process started meanwhile keeps cpus and the
// caller does not.
class ScopedCpus {
 public:
  explicit ScopedCpus(const std::optional<cpu_set_t>& cpus);
  ~ScopedCpus();
  ScopedCpus(const ScopedCpus&) = delete;
  ScopedCpus& operator=(const ScopedCpus&) = delete;

 private:
  std::optional<cpu_set_t> old_;
};

}  // namespace kovra::bench
