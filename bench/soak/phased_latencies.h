#pragma once

// An honest client's latencies in the control-API soak, kept apart by the
// phase each exchange began in: first the node idle, then under every
// abusive client. The report sets the load's p99 beside the idle one.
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

class PhasedLatencies {
 public:
  explicit PhasedLatencies(const std::atomic<SoakPhase>& phase) : phase_(phase) {}

  // The phase an exchange begins in; record it with that phase, so one
  // that straddles the start of the load counts as idle.
  SoakPhase now() const { return phase_.load(); }
  void answered(SoakPhase at, double ms) {
    std::lock_guard<std::mutex> g(mu_);
    phases_[index(at)].ms.push_back(ms);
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

  // "<what> idle: N answered, F failed, p50 …, p99 …, max … ms", the same
  // under load, and the p99 under load over the idle one.
  std::string report(const std::string& what) const {
    std::lock_guard<std::mutex> g(mu_);
    std::string out;
    char line[320];
    for (SoakPhase at : {SoakPhase::kIdle, SoakPhase::kLoad}) {
      const Samples& s = phases_[index(at)];
      const double worst = s.ms.empty() ? 0 : *std::max_element(s.ms.begin(), s.ms.end());
      std::snprintf(line, sizeof line, "honest %s %s: %zu answered, %llu failed, p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
                    what.c_str(), at == SoakPhase::kIdle ? "idle" : "under load", s.ms.size(),
                    static_cast<unsigned long long>(s.failed), percentile(s.ms, 0.5), percentile(s.ms, 0.99), worst);
      out += line;
    }
    const double idle = percentile(phases_[0].ms, 0.99), load = percentile(phases_[1].ms, 0.99);
    std::snprintf(line, sizeof line, "honest %s p99 under load / idle: %.2f\n", what.c_str(), idle > 0 ? load / idle : 0.0);
    out += line;
    return out;
  }

 private:
  struct Samples {
    std::vector<double> ms;
    std::uint64_t failed = 0;
  };
  static std::size_t index(SoakPhase at) { return static_cast<std::size_t>(at); }

  const std::atomic<SoakPhase>& phase_;
  mutable std::mutex mu_;
  std::array<Samples, 2> phases_;
};

}  // namespace kovra::bench
