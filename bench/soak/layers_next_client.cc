/*
 * Times one GET at a time and files each result under the soak phase in which it began, counting
 * anything but a 200 with an ok body as failed.
 */
#include "layers_next_client.h"

#include <chrono>
#include <thread>

#include "soak_clients.h"

namespace kovra::bench {

void LayersNextClient::run(const std::atomic<bool>& stop) {
  using Clock = std::chrono::steady_clock;
  HttpClient client(port_, source_);
  std::string body;
  while (!stop) {
    const SoakPhase phase = latencies_.now();
    const double w0 = own_cpu_wait_ms();
    const auto t0 = Clock::now();
    const int status = client.call(bhttp::verb::get, "/layers/next?current_layer=0&limit=16", "", &body);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (status == 200 && body.find(R"("ok":true)") != std::string::npos) {
      latencies_.answered(phase, ms, own_cpu_wait_ms() - w0);
    } else {
      latencies_.failed(phase);
    }
    // The deadline counts from the request's start: a 5 ms call sleeps 15 ms, one over 20 ms not
    // at all.
    std::this_thread::sleep_until(t0 + std::chrono::milliseconds(20));
  }
}

}  // namespace kovra::bench
