#include "metrics/alerts.h"

#include <gtest/gtest.h>

#include <vector>

namespace kovra::metrics {
namespace {

constexpr u128 kT0 = 1'700'000'000'000;

TEST(RequestRateDetector, FirstNineNeverAlertButMoveTheBaseline) {
  RequestRateDetector d;
  EXPECT_FALSE(d.observe(kT0).has_value());
  EXPECT_DOUBLE_EQ(d.baseline_rps, 1.0 / 30.0);
  for (int i = 1; i < 9; ++i) EXPECT_FALSE(d.observe(kT0).has_value());
  // Baseline has blended in rates 2/30 .. 9/30.
  double expected = 1.0 / 30.0;
  for (int i = 2; i <= 9; ++i) expected = 0.05 * (i / 30.0) + 0.95 * expected;
  EXPECT_DOUBLE_EQ(d.baseline_rps, expected);
}

TEST(RequestRateDetector, RateAboveTenTimesBaselineRaisesCriticalAlert) {
  RequestRateDetector d;
  // Nine requests already in the window under a very low baseline.
  d.timestamps.assign(9, kT0);
  d.baseline_rps = 0.001;
  auto alert = d.observe(kT0);
  ASSERT_TRUE(alert.has_value());
  const double rate = 10.0 / 30.0;
  const double baseline = 0.05 * rate + 0.95 * 0.001;  // updated before the test
  EXPECT_EQ(alert->kind, AlertKind::DDoS);
  EXPECT_EQ(alert->severity, AlertSeverity::Critical);
  EXPECT_DOUBLE_EQ(alert->value, rate);
  EXPECT_DOUBLE_EQ(alert->threshold, baseline * 10.0);
  EXPECT_EQ(alert->triggered_at_ms, kT0);
  EXPECT_EQ(alert->message, "Request rate 0.3 rps exceeds 10.0x baseline (0.0 rps)");

  // Under a baseline that makes ten times it reach the rate, nothing fires.
  RequestRateDetector calm;
  calm.timestamps.assign(9, kT0);
  calm.baseline_rps = 0.1;
  EXPECT_FALSE(calm.observe(kT0).has_value());
}

TEST(RequestRateDetector, EntryAtCutoffStaysOneOlderGoes) {
  RequestRateDetector d;
  d.observe(kT0);
  d.observe(kT0 + 1);
  d.observe(kT0 + 30001);  // cutoff kT0 + 1: the first goes, the second stays
  EXPECT_EQ(d.timestamps.size(), 2u);
  EXPECT_EQ(d.timestamps.front(), kT0 + 1);
}

TEST(RequestRateDetector, ClockBeforeEpochExpiresNothing) {
  RequestRateDetector d;
  for (int i = 0; i < 50; ++i) d.observe(0);
  EXPECT_EQ(d.timestamps.size(), 50u);
}

TEST(LatencySpikeDetector, NineteenSamplesLeaveBaselineTwentiethSetsIt) {
  LatencySpikeDetector d;
  for (int i = 1; i <= 19; ++i) EXPECT_FALSE(d.observe(static_cast<uint64_t>(i), kT0).has_value());
  EXPECT_EQ(d.baseline_p95_ms, 0.0);
  // 20 samples 1..20: p95 index min(ceil(19), 20) - 1 = 18, the 19th smallest.
  EXPECT_FALSE(d.observe(20, kT0).has_value());
  EXPECT_DOUBLE_EQ(d.baseline_p95_ms, 19.0);
}

TEST(LatencySpikeDetector, SpikeMessageAndValues) {
  LatencySpikeDetector d;
  for (int i = 0; i < 19; ++i) d.observe(60, kT0);
  d.baseline_p95_ms = 50.0;  // a p95 of 250 moves it to 0.05 * 250 + 0.95 * 50 = 60
  // Two large samples so the 19th smallest of 20 is 250.
  d.samples.pop_front();
  d.samples.push_back(250);
  auto alert = d.observe(250, kT0 + 7);
  ASSERT_TRUE(alert.has_value());
  EXPECT_EQ(alert->kind, AlertKind::LatencySpike);
  EXPECT_EQ(alert->severity, AlertSeverity::Warning);
  EXPECT_DOUBLE_EQ(alert->value, 250.0);
  EXPECT_NEAR(alert->threshold, 180.0, 1e-9);
  EXPECT_EQ(alert->triggered_at_ms, kT0 + 7);
  EXPECT_EQ(alert->message, "p95 latency 250ms exceeds 3.0x baseline (60ms)");
}

TEST(LatencySpikeDetector, ThousandSamplesWindowAndP95Rank) {
  LatencySpikeDetector d;
  for (uint64_t i = 1; i <= 1000; ++i) d.observe(i, kT0);
  EXPECT_EQ(d.samples.size(), 1000u);
  d.baseline_p95_ms = 0.0;
  d.observe(1001, kT0);  // pushes out 1; held 2..1001, the 950th smallest is 951
  EXPECT_EQ(d.samples.size(), 1000u);
  EXPECT_EQ(d.samples.front(), 2u);
  EXPECT_DOUBLE_EQ(d.baseline_p95_ms, 951.0);
}

struct SignatureCase {
  int failures;
  int total;
  bool alerts;
  const char* message;
};

TEST(SignatureFailureDetector, Thresholds) {
  const std::vector<SignatureCase> cases = {
      {1, 10, true, "Signature failure rate 10.0% exceeds 5.0% threshold (1 failures in 10 events)"},
      {9, 9, false, ""},
      {1, 20, false, ""},  // exactly 5% is not above the limit
      {2, 20, true, "Signature failure rate 10.0% exceeds 5.0% threshold (2 failures in 20 events)"},
      {0, 30, false, ""},
  };
  for (const auto& c : cases) {
    SignatureFailureDetector d;
    std::optional<Alert> last;
    // Failures first, so the last observation decides.
    for (int i = 0; i < c.total; ++i) last = d.observe(i >= c.failures, kT0);
    EXPECT_EQ(last.has_value(), c.alerts) << c.failures << "/" << c.total;
    if (last) {
      EXPECT_EQ(last->message, c.message);
      EXPECT_EQ(last->kind, AlertKind::SignatureFailureRate);
      EXPECT_EQ(last->severity, AlertSeverity::Critical);
      EXPECT_DOUBLE_EQ(last->threshold, 0.05);
      EXPECT_DOUBLE_EQ(last->value, static_cast<double>(c.failures) / c.total);
    }
  }
}

TEST(SignatureFailureDetector, WindowDropsOldEvents) {
  SignatureFailureDetector d;
  for (int i = 0; i < 10; ++i) d.observe(false, kT0);
  // A minute and a millisecond later only the new event is held.
  EXPECT_FALSE(d.observe(false, kT0 + 60001).has_value());
  EXPECT_EQ(d.events.size(), 1u);
}

TEST(AlertManager, RingKeepsLatestHundredAndReturnsStoredEntry) {
  u128 now = kT0;
  AlertManager m([&] { return now; });
  for (int i = 0; i < 9; ++i) m.record_signature_check(false);
  const Alert* a = m.record_signature_check(false);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, &m.alerts().back());
  for (int i = 0; i < 150; ++i) {
    ++now;
    ASSERT_NE(m.record_signature_check(false), nullptr);
  }
  ASSERT_EQ(m.alerts().size(), 100u);
  EXPECT_EQ(m.alerts().back().triggered_at_ms, now);
  EXPECT_EQ(m.alerts().front().triggered_at_ms, now - 99);
  EXPECT_EQ(m.record_latency(5), nullptr);
  EXPECT_EQ(m.alerts().size(), 100u);
}

TEST(AlertNames, JsonAndLogNames) {
  EXPECT_EQ(alert_kind_json_name(AlertKind::DDoS), "d_do_s");
  EXPECT_EQ(alert_kind_json_name(AlertKind::LatencySpike), "latency_spike");
  EXPECT_EQ(alert_kind_json_name(AlertKind::SignatureFailureRate), "signature_failure_rate");
  EXPECT_EQ(alert_kind_json_name(AlertKind::SybilSuspected), "sybil_suspected");
  EXPECT_EQ(alert_kind_log_name(AlertKind::DDoS), "DDoS");
  EXPECT_EQ(alert_kind_log_name(AlertKind::SignatureFailureRate), "SignatureFailureRate");
  EXPECT_EQ(alert_severity_json_name(AlertSeverity::Critical), "critical");
  EXPECT_EQ(alert_severity_log_name(AlertSeverity::Warning), "Warning");
}

}  // namespace
}  // namespace kovra::metrics
