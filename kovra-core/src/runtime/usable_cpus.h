#pragma once

namespace kovra::runtime {

// The CPUs this process may run on (a container's share, taskset), not
// every CPU of the machine; at least 1.
unsigned usable_cpus();

// Threads of the node's shared pool: one per usable CPU, at least 2. A node
// confined to a few CPUs that ran a thread per CPU of the machine would
// have its threads preempt each other mid-request.
unsigned pool_threads();

}  // namespace kovra::runtime
