#pragma once

#include <array>
#include <atomic>
#include <cstdint>

// The node's histogram of gossip propagation delays (milliseconds), recorded
// by the event loop and read by the metrics routes without a lock.
namespace kovra::metrics {

struct LatencyPercentiles {
  uint64_t p50 = 0;
  uint64_t p90 = 0;
  uint64_t p95 = 0;
  uint64_t p99 = 0;
  uint64_t samples = 0;

  bool operator==(const LatencyPercentiles&) const = default;
};

class LatencyHistogram {
 public:
  // Upper bounds of the twelve buckets; a thirteenth counts what lies above.
  static constexpr std::array<uint64_t, 12> kBoundsMs = {5, 10, 25, 50, 100, 150, 200, 300, 500, 1000, 2000, 5000};
  // What the overflow bucket reports as its bound.
  static constexpr uint64_t kOverflowMs = 10000;

  // Counts `ms` in the first bucket whose bound is at least `ms`.
  void record(uint64_t ms);

  // Relaxed load of one bucket's count; index 12 is the overflow bucket.
  uint64_t count(std::size_t bucket) const { return counts_[bucket].load(std::memory_order_relaxed); }

 private:
  std::array<std::atomic<uint64_t>, 13> counts_{};
};

// For q = 0.5, 0.9, 0.95 and 0.99: the bound of the first bucket at which
// the running count reaches ceil(q * samples). All zero when empty. The
// buckets are loaded one by one without a lock.
LatencyPercentiles latency_percentiles(const LatencyHistogram& histogram);

}  // namespace kovra::metrics
