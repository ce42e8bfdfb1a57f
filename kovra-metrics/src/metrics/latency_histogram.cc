/*
 * Sorts delays into fixed buckets and derives percentiles from the counts, so a percentile is a
 * bucket bound and not a measured delay.
 */
#include "metrics/latency_histogram.h"

#include <algorithm>
#include <cmath>

namespace kovra::metrics {

void LatencyHistogram::record(uint64_t ms) {
  // Above 5000 ms the search returns end(), whose offset 12 is the overflow slot.
  const auto it = std::lower_bound(kBoundsMs.begin(), kBoundsMs.end(), ms);
  counts_[static_cast<std::size_t>(it - kBoundsMs.begin())].fetch_add(1, std::memory_order_relaxed);
}

LatencyPercentiles latency_percentiles(const LatencyHistogram& h) {
  std::array<uint64_t, 13> counts{};
  uint64_t samples = 0;
  // Copies the buckets once, so the total and all four quantiles rest on the same numbers even
  // while record() runs.
  for (std::size_t i = 0; i < counts.size(); ++i) {
    counts[i] = h.count(i);
    samples += counts[i];
  }
  LatencyPercentiles p;
  p.samples = samples;
  if (samples == 0) return p;
  auto quantile = [&](double q) -> uint64_t {
    // With 4 samples, q = 0.95 gives ceil(3.8) = 4, the slowest one.
    const double target = std::ceil(q * static_cast<double>(samples));
    uint64_t running = 0;
    for (std::size_t i = 0; i < counts.size(); ++i) {
      running += counts[i];
      if (static_cast<double>(running) >= target) {
        return i < LatencyHistogram::kBoundsMs.size() ? LatencyHistogram::kBoundsMs[i] : LatencyHistogram::kOverflowMs;
      }
    }
    return LatencyHistogram::kOverflowMs;
  };
  p.p50 = quantile(0.5);
  p.p90 = quantile(0.9);
  p.p95 = quantile(0.95);
  p.p99 = quantile(0.99);
  return p;
}

}  // namespace kovra::metrics
