/*
 * Feeds known samples to a fresh histogram and compares the percentiles and sample count, first at
 * bucket edges and then over a hundred spread samples.
 */
#include "api/latency_histogram.h"

#include <vector>

#include <gtest/gtest.h>

namespace kovra::api {
namespace {

TEST(LatencyHistogram, PercentilesFromBucketBounds) {
  struct Case {
    std::vector<uint64_t> samples;
    LatencyPercentiles want;
  };
  // In the last row nine of ten samples are in bucket 5: p90 needs rank 9 and stays there, p95
  // needs rank 10.
  std::vector<Case> cases = {
      {{}, {0, 0, 0, 0, 0}},
      {{7}, {10, 10, 10, 10, 1}},
      {{5}, {5, 5, 5, 5, 1}},
      {{0}, {5, 5, 5, 5, 1}},
      {{6000}, {10000, 10000, 10000, 10000, 1}},
      {{5001, 5000}, {5000, 10000, 10000, 10000, 2}},
      {{3, 3, 3, 3, 3, 3, 3, 3, 3, 8}, {5, 5, 10, 10, 10}},
  };
  for (const Case& c : cases) {
    LatencyHistogram h;
    for (uint64_t s : c.samples) h.record(s);
    EXPECT_EQ(latency_percentiles(h), c.want) << c.samples.size() << " samples";
  }
}

TEST(LatencyHistogram, HundredSamplesSpreadOverBuckets) {
  LatencyHistogram h;
  for (int i = 0; i < 50; ++i) h.record(20);   // 25
  for (int i = 0; i < 40; ++i) h.record(120);  // 150
  for (int i = 0; i < 5; ++i) h.record(400);   // 500
  for (int i = 0; i < 4; ++i) h.record(1500);  // 2000
  h.record(999999);                            // overflow
  // Running sums are 50, 90, 95 and 99, each exactly a wanted rank.
  EXPECT_EQ(latency_percentiles(h), (LatencyPercentiles{25, 150, 500, 2000, 100}));
}

}  // namespace
}  // namespace kovra::api
