#pragma once

// A caller of GET "/layers/next" beside the soak's abusive clients: the
// route reads the node registry and the reputation map that those clients
// fill, so its latency shows whether a request still costs only what it
// answers.
#include <atomic>
#include <cstdint>
#include <string>

#include "phased_latencies.h"

namespace kovra::bench {

class LayersNextClient {
 public:
  // `source`: the loopback address it calls from (127.0.0.1 when empty).
  LayersNextClient(uint16_t control_port, const std::atomic<SoakPhase>& phase, std::string source = "")
      : port_(control_port), source_(std::move(source)), latencies_(phase) {}

  // Asks every 20 ms on one keep-alive connection until `stop`.
  void run(const std::atomic<bool>& stop);

  const PhasedLatencies& latencies() const { return latencies_; }
  // Idle and under load: count, failures, p50, p99, max.
  std::string report() const { return latencies_.report("GET /layers/next"); }

 private:
  uint16_t port_;
  std::string source_;
  PhasedLatencies latencies_;
};

}  // namespace kovra::bench
