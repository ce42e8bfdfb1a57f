#pragma once

namespace kovra::runtime {

// The CPUs this process may run on (a container's share, taskset), not
// every CPU of the machine; at least 1.
unsigned usable_cpus();

}  // namespace kovra::runtime
