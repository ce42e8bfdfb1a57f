#include "layers_next_client.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "soak_clients.h"

namespace kovra::bench {

void LayersNextClient::run(const std::atomic<bool>& stop) {
  using Clock = std::chrono::steady_clock;
  HttpClient client(port_);
  std::string body;
  while (!stop) {
    const auto t0 = Clock::now();
    const int status = client.call(bhttp::verb::get, "/layers/next?current_layer=0&limit=16", "", &body);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (status == 200 && body.find(R"("ok":true)") != std::string::npos) {
      latencies_ms_.push_back(ms);
    } else {
      ++failed_;
    }
    std::this_thread::sleep_until(t0 + std::chrono::milliseconds(20));
  }
}

std::string LayersNextClient::report() const {
  const double worst = latencies_ms_.empty() ? 0 : *std::max_element(latencies_ms_.begin(), latencies_ms_.end());
  char line[256];
  std::snprintf(line, sizeof line, "GET /layers/next: %zu answered, %llu failed, p50 %.2f ms, p99 %.2f ms, max %.2f ms",
                latencies_ms_.size(), static_cast<unsigned long long>(failed_), percentile(latencies_ms_, 0.5),
                percentile(latencies_ms_, 0.99), worst);
  return line;
}

}  // namespace kovra::bench
