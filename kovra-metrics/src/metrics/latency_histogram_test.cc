#include "metrics/latency_histogram.h"

#include <gtest/gtest.h>

namespace kovra::metrics {
namespace latency_histogram_test {

TEST(LatencyHistogram, EmptyGivesZeros) {
  LatencyHistogram h;
  EXPECT_EQ(latency_percentiles(h), LatencyPercentiles{});
}

TEST(LatencyHistogram, BoundsAreInclusiveAndOverflowReportsTenSeconds) {
  LatencyHistogram h;
  h.record(5);     // bucket 5
  h.record(6);     // bucket 10
  h.record(5000);  // bucket 5000
  h.record(5001);  // overflow
  EXPECT_EQ(h.count(0), 1u);
  EXPECT_EQ(h.count(1), 1u);
  EXPECT_EQ(h.count(11), 1u);
  EXPECT_EQ(h.count(12), 1u);
  const LatencyPercentiles p = latency_percentiles(h);
  EXPECT_EQ(p.samples, 4u);
  EXPECT_EQ(p.p50, 10u);  // ceil(2) reached at the second bucket
  EXPECT_EQ(p.p99, 10000u);
}

TEST(LatencyHistogram, NinetyAndNinetyFiveDiffer) {
  // 100 samples: 90 at 20 ms, 5 at 150 ms, 5 at 900 ms.
  LatencyHistogram h;
  for (int i = 0; i < 90; ++i) h.record(20);
  for (int i = 0; i < 5; ++i) h.record(150);
  for (int i = 0; i < 5; ++i) h.record(900);
  const LatencyPercentiles p = latency_percentiles(h);
  EXPECT_EQ(p.p50, 25u);
  EXPECT_EQ(p.p90, 25u);   // 90 reached in the 25 bucket
  EXPECT_EQ(p.p95, 150u);  // 95 reached in the 150 bucket
  EXPECT_EQ(p.p99, 1000u);
  EXPECT_EQ(p.samples, 100u);
}

}  // namespace latency_histogram_test
}  // namespace kovra::metrics
