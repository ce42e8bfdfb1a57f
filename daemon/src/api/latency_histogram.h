#pragma once

#include <array>
#include <atomic>
#include <cstdint>

namespace kovra::api {

// Counts of work-response latencies in twelve fixed buckets plus one
// overflow bucket. Shared without a lock: recording is one atomic add.
class LatencyHistogram {
 public:
  static constexpr std::array<uint64_t, 12> kBounds = {5, 10, 25, 50, 100, 150, 200, 300, 500, 1000, 2000, 5000};
  // The value reported for the overflow bucket.
  static constexpr uint64_t kOverflowValue = 10000;

  LatencyHistogram() = default;
  LatencyHistogram(const LatencyHistogram&) = delete;
  LatencyHistogram& operator=(const LatencyHistogram&) = delete;

  // Adds one sample to the first bucket whose bound is >= ms.
  void record(uint64_t ms);

  // Each counter read once; not one consistent instant under writers.
  std::array<uint64_t, 13> counts() const;

 private:
  std::array<std::atomic<uint64_t>, 13> counters_{};
};

struct LatencyPercentiles {
  uint64_t p50 = 0;
  uint64_t p90 = 0;
  uint64_t p95 = 0;
  uint64_t p99 = 0;
  uint64_t samples = 0;

  bool operator==(const LatencyPercentiles&) const = default;
};

// Bucket upper bounds at the ranks ceil(q x total); all zero when empty.
LatencyPercentiles latency_percentiles(const LatencyHistogram& histogram);

}  // namespace kovra::api
