/*
 * Sorts latencies into fixed buckets with relaxed atomic adds and later turns the counts into
 * percentiles. The percentile pass works on one copied array, so its total and running sum agree
 * even while other threads record.
 */
#include "api/latency_histogram.h"

#include <cmath>

namespace kovra::api {

void LatencyHistogram::record(uint64_t ms) {
  // Past the last bound i is 12, the overflow slot: 5000 stops at slot 11, 5001 goes on to 12.
  std::size_t i = 0;
  while (i < kBounds.size() && ms > kBounds[i]) ++i;
  counters_[i].fetch_add(1, std::memory_order_relaxed);
}

std::array<uint64_t, 13> LatencyHistogram::counts() const {
  std::array<uint64_t, 13> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = counters_[i].load(std::memory_order_relaxed);
  return out;
}

LatencyPercentiles latency_percentiles(const LatencyHistogram& histogram) {
  std::array<uint64_t, 13> counts = histogram.counts();
  uint64_t total = 0;
  for (uint64_t c : counts) total += c;
  LatencyPercentiles out;
  if (total == 0) return out;
  out.samples = total;
  // A nonzero total makes each rank at least 1, so empty leading buckets are never picked.
  auto rank = [total](double q) { return static_cast<uint64_t>(std::ceil(q * static_cast<double>(total))); };
  struct Target {
    uint64_t rank;
    uint64_t* value;
    bool set = false;
  };
  std::array<Target, 4> targets = {{{rank(0.5), &out.p50}, {rank(0.9), &out.p90}, {rank(0.95), &out.p95},
                                    {rank(0.99), &out.p99}}};
  uint64_t running = 0;
  // p99 has the highest rank, so once it is set the others are too.
  for (std::size_t i = 0; i < counts.size() && !targets[3].set; ++i) {
    running += counts[i];
    uint64_t bound = i < LatencyHistogram::kBounds.size() ? LatencyHistogram::kBounds[i]
                                                          : LatencyHistogram::kOverflowValue;
    for (Target& t : targets) {
      if (!t.set && running >= t.rank) {
        *t.value = bound;
        t.set = true;
      }
    }
  }
  return out;
}

}  // namespace kovra::api
