#pragma once

// An honest client's latencies in the control-API soak, kept apart by the
// phase each exchange began in: first the node idle, then under every
// abusive client. The report sets the load's p99 beside the idle one.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "soak_clients.h"

namespace kovra::bench {

enum class SoakPhase : int { kIdle = 0, kLoad = 1 };

// How long the calling thread has waited, runnable, for a CPU since it
// started (ms; the kernel's run delay); 0 where the kernel does not tell.
inline double own_cpu_wait_ms() {
  thread_local const int fd = ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
  char text[96];
  const ssize_t n = fd < 0 ? -1 : ::pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return 0;
  text[n] = '\0';
  unsigned long long ran = 0, waited = 0;
  if (std::sscanf(text, "%llu %llu", &ran, &waited) != 2) return 0;
  return static_cast<double>(waited) / 1e6;
}

// The latencies are the node's: each exchange as timed less the client
// thread's own wait for a CPU meanwhile. The honest clients share one CPU
// with each other, a QUIC handshake every 2 s and a js WebRTC peer; time
// an answer waited in the socket for its client to be scheduled is not
// the node's, and it came and went with what else ran on that CPU, not
// with the floods. The timed figures are reported beside them.
class PhasedLatencies {
 public:
  explicit PhasedLatencies(const std::atomic<SoakPhase>& phase) : phase_(phase) {}

  // The phase an exchange begins in; record it with that phase, so one
  // that straddles the start of the load counts as idle.
  SoakPhase now() const { return phase_.load(); }
  // `ms` as timed; `client_wait_ms` the client thread's own wait for a CPU
  // during the exchange (own_cpu_wait_ms() after, less before).
  void answered(SoakPhase at, double ms, double client_wait_ms) {
    std::lock_guard<std::mutex> g(mu_);
    Samples& s = phases_[index(at)];
    s.ms.push_back(std::max(0.0, ms - client_wait_ms));
    s.timed_ms.push_back(ms);
  }
  void failed(SoakPhase at) {
    std::lock_guard<std::mutex> g(mu_);
    ++phases_[index(at)].failed;
  }

  double p99(SoakPhase at) const {
    std::lock_guard<std::mutex> g(mu_);
    return percentile(phases_[index(at)].ms, 0.99);
  }
  std::uint64_t failures(SoakPhase at) const {
    std::lock_guard<std::mutex> g(mu_);
    return phases_[index(at)].failed;
  }

  // "<what> idle: N answered, F failed, p50 …, p99 …, max … ms (as timed
  // p50 …, p99 …, max …)", the same under load, and the p99 under load
  // over the idle one.
  std::string report(const std::string& what) const {
    std::lock_guard<std::mutex> g(mu_);
    std::string out;
    char line[400];
    const auto worst = [](const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); };
    for (SoakPhase at : {SoakPhase::kIdle, SoakPhase::kLoad}) {
      const Samples& s = phases_[index(at)];
      std::snprintf(line, sizeof line,
                    "honest %s %s: %zu answered, %llu failed, p50 %.2f ms, p99 %.2f ms, max %.2f ms (as timed, with "
                    "the client's own waits for its CPU: p50 %.2f, p99 %.2f, max %.2f)\n",
                    what.c_str(), at == SoakPhase::kIdle ? "idle" : "under load", s.ms.size(),
                    static_cast<unsigned long long>(s.failed), percentile(s.ms, 0.5), percentile(s.ms, 0.99),
                    worst(s.ms), percentile(s.timed_ms, 0.5), percentile(s.timed_ms, 0.99), worst(s.timed_ms));
      out += line;
    }
    const double idle = percentile(phases_[0].ms, 0.99), load = percentile(phases_[1].ms, 0.99);
    std::snprintf(line, sizeof line, "honest %s p99 under load / idle: %.2f\n", what.c_str(), idle > 0 ? load / idle : 0.0);
    out += line;
    return out;
  }

 private:
  struct Samples {
    std::vector<double> ms, timed_ms;
    std::uint64_t failed = 0;
  };
  static std::size_t index(SoakPhase at) { return static_cast<std::size_t>(at); }

  const std::atomic<SoakPhase>& phase_;
  mutable std::mutex mu_;
  std::array<Samples, 2> phases_;
};

}  // namespace kovra::bench
