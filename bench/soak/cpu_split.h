#pragma once

// The control-API soak may keep the node and its own clients on disjoint
// CPUs, as a deployment's callers are on other machines than the node:
// KOVRA_SOAK_NODE_CPUS=N puts the node on the first N CPUs this process
// may use and the clients (js peers included) on the rest. The node gets
// no other favour: no nice level, no priority.
#include <sched.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace kovra::bench {

struct CpuSplit {
  cpu_set_t node, clients;
  int node_count = 0, client_count = 0;
  std::string text;  // for the report
};

// None when the variable is unset, or when it leaves either side empty.
inline std::optional<CpuSplit> cpu_split_from_env() {
  const char* n = std::getenv("KOVRA_SOAK_NODE_CPUS");
  if (n == nullptr) return std::nullopt;
  const int wanted = std::atoi(n);
  cpu_set_t all;
  CPU_ZERO(&all);
  if (wanted <= 0 || sched_getaffinity(0, sizeof all, &all) != 0) return std::nullopt;
  CpuSplit split;
  CPU_ZERO(&split.node);
  CPU_ZERO(&split.clients);
  std::string node_list, client_list;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &all)) continue;
    const bool to_node = split.node_count < wanted;
    CPU_SET(cpu, to_node ? &split.node : &split.clients);
    ++(to_node ? split.node_count : split.client_count);
    std::string& list = to_node ? node_list : client_list;
    list += (list.empty() ? "" : ",") + std::to_string(cpu);
  }
  if (split.client_count == 0) return std::nullopt;
  split.text = "node on CPUs " + node_list + ", the soak's clients on CPUs " + client_list;
  return split;
}

// The calling thread's CPUs; threads and processes it starts from then on
// inherit them.
inline void run_on(const cpu_set_t& cpus) { sched_setaffinity(0, sizeof cpus, &cpus); }

}  // namespace kovra::bench
