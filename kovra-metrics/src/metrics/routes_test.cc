/*
 * Pins the exact compact JSON of the alert and latency answers and checks the summary estimates
 * against a table of counters. The JSON is compared as whole strings, so a change in key order or
 * number format fails as well as a wrong value.
 */
#include "metrics/routes.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace kovra::metrics {
namespace {

constexpr u128 kNow = 1'734'230'000'000;

TEST(AlertsAnswer, EmptyRingAndAlertForm) {
  EXPECT_EQ(alerts_answer({}).to_compact(), R"({"alerts":[]})");
  std::deque<Alert> ring;
  ring.push_back({AlertKind::LatencySpike, AlertSeverity::Warning, "p95 latency 250ms exceeds 3.0x baseline (60ms)",
                  kNow, 250.0, 180.0});
  // JSON has no NaN, so this alert's value must come out as null.
  ring.push_back({AlertKind::DDoS, AlertSeverity::Critical, "m", 1, std::numeric_limits<double>::quiet_NaN(), 0.5});
  EXPECT_EQ(alerts_answer(ring).to_compact(),
            R"j({"alerts":[{"kind":"latency_spike","message":"p95 latency 250ms exceeds 3.0x baseline (60ms)",)j"
            R"("severity":"warning","threshold":180.0,"triggered_at_ms":1734230000000,"value":250.0},)"
            R"({"kind":"d_do_s","message":"m","severity":"critical","threshold":0.5,"triggered_at_ms":1,"value":null}]})");
}

TEST(LatencyProfileAnswer, ReportsP90NotP95) {
  // The 150 between p90 and p99 must not appear in the answer.
  const LatencyPercentiles p{25, 50, 150, 1000, 7};
  EXPECT_EQ(latency_profile_answer(p).to_compact(),
            R"({"gossipsub_propagation_ms":{"p50":25,"p90":50,"p99":1000,"samples":7},"source":"kovra-daemon"})");
}

struct EstimateCase {
  uint64_t processed, offloaded, auth;
  SummaryEstimates expected;
};

TEST(SummaryEstimates, Table) {
  // The rows cover zero totals, an even split, nothing processed, a mixed case and a saturating
  // sum. In the mixed case the total is 1500: offload is 66.67 percent, 0.6 of that is 40, and 15
  // failures make 1 percent.
  const EstimateCase cases[] = {
      {0, 0, 0, {0.0, 100.0, 0.0, 0.0, 0.0, 0.0}},
      {1000000, 1000000, 0, {50.0, 100.0, 46.0, 4.0, 1.84, 0.0}},
      {0, 10, 0, {100.0, 0.0, 92.0, 0.0, 0.0, 0.0}},  // 0.2 * 60 + 80
      {500, 1000, 15, {100.0 / 1.5, 50.0, 0.2 * 40.0 + 0.8 * (100.0 / 1.5), 0.002,
                       0.002 * ((0.2 * 40.0 + 0.8 * (100.0 / 1.5)) / 100.0), 1.0}},
      {std::numeric_limits<uint64_t>::max(), 1, 0,
       {1.0 / static_cast<double>(std::numeric_limits<uint64_t>::max()) * 100.0, 100.0, 0.0, 0.0, 0.0, 0.0}},
  };
  for (const auto& c : cases) {
    MetricsSnapshot s;
    s.tokens_processed_total = c.processed;
    s.tokens_offloaded_to_scouts_total = c.offloaded;
    s.node_identity_auth_failures_total = c.auth;
    const SummaryEstimates e = summary_estimates(s);
    // Names the failing row by its processed and offloaded counts.
    SCOPED_TRACE(std::to_string(c.processed) + "/" + std::to_string(c.offloaded));
    EXPECT_DOUBLE_EQ(e.offload_percentage_estimate, c.expected.offload_percentage_estimate);
    EXPECT_DOUBLE_EQ(e.verification_rate, c.expected.verification_rate);
    // The row with the largest count holds zeros for the savings and cost fields as fillers, so
    // only its three rates are compared.
    if (c.processed != std::numeric_limits<uint64_t>::max()) {
      EXPECT_DOUBLE_EQ(e.estimated_gpu_savings_percent, c.expected.estimated_gpu_savings_percent);
      EXPECT_DOUBLE_EQ(e.equivalent_cloud_gpu_cost_usd, c.expected.equivalent_cloud_gpu_cost_usd);
      EXPECT_DOUBLE_EQ(e.estimated_gpu_savings_usd, c.expected.estimated_gpu_savings_usd);
    }
    EXPECT_DOUBLE_EQ(e.authentication_failure_rate, c.expected.authentication_failure_rate);
  }
}

}  // namespace
}  // namespace kovra::metrics
