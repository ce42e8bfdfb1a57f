#pragma once

// A caller of GET "/layers/next" beside the soak's abusive clients: the
// route reads the node registry and the reputation map that those clients
// fill, so its latency shows whether a request still costs only what it
// answers.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace kovra::bench {

class LayersNextClient {
 public:
  explicit LayersNextClient(uint16_t control_port) : port_(control_port) {}

  // Asks every 20 ms on one keep-alive connection until `stop`.
  void run(const std::atomic<bool>& stop);

  // "GET /layers/next: N answered, F failed, p50 …, p99 …, max … ms".
  std::string report() const;

 private:
  uint16_t port_;
  std::vector<double> latencies_ms_;
  uint64_t failed_ = 0;
};

}  // namespace kovra::bench
