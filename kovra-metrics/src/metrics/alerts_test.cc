#include "metrics/alerts.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <vector>

namespace kovra::metrics {
namespace alerts_test {

constexpr u128 kT0 = 1'700'000'000'000;

// Feeds `n` requests spread evenly over [from, from + span_ms); returns the
// alerts raised.
std::vector<Alert> feed(RequestRateDetector& d, u128 from, u128 span_ms, int n) {
  std::vector<Alert> raised;
  for (int i = 0; i < n; ++i) {
    if (auto a = d.observe(from + span_ms * static_cast<u128>(i) / static_cast<u128>(n))) raised.push_back(*a);
  }
  return raised;
}

TEST(RequestRateDetector, FirstWindowOnlyLearnsThenTheBaselineMovesOncePerWindow) {
  RequestRateDetector d;
  // A busy start: 200 requests in the first ten seconds judge nothing,
  // since there is no baseline yet.
  EXPECT_TRUE(feed(d, kT0, 10000, 200).empty());
  EXPECT_EQ(d.baseline_rps, 0.0);
  EXPECT_EQ(d.baseline_moved_at_ms, kT0);
  // The first request a whole window later sets the baseline to its rate.
  d.timestamps.clear();
  d.timestamps.assign(29, kT0 + 20000);
  EXPECT_FALSE(d.observe(kT0 + 30000).has_value());
  EXPECT_DOUBLE_EQ(d.baseline_rps, 1.0);
  // Inside the next window the baseline stays put, however many come.
  d.observe(kT0 + 59999);
  EXPECT_DOUBLE_EQ(d.baseline_rps, 1.0);
  // Then it blends 5% of the rate in.
  d.observe(kT0 + 60000);
  const double rate = static_cast<double>(d.timestamps.size()) / 30.0;
  EXPECT_DOUBLE_EQ(d.baseline_rps, 0.05 * rate + 0.95 * 1.0);
}

TEST(RequestRateDetector, FloodAfterSteadyTrafficRaisesCriticalAlert) {
  RequestRateDetector d;
  // Five minutes of one request a second: steady traffic never fires.
  EXPECT_TRUE(feed(d, kT0, 300000, 300).empty());
  EXPECT_NEAR(d.baseline_rps, 1.0, 0.05);
  const double baseline = d.baseline_rps;
  // Then 600 requests within 0.4 s, before the baseline's next move is due.
  auto raised = feed(d, kT0 + 299500, 400, 600);
  ASSERT_FALSE(raised.empty());
  const Alert& first = raised.front();
  EXPECT_EQ(first.kind, AlertKind::DDoS);
  EXPECT_EQ(first.severity, AlertSeverity::Critical);
  EXPECT_DOUBLE_EQ(first.threshold, baseline * 10.0);
  EXPECT_GT(first.value, first.threshold);
  // It fires as soon as the window holds more than ten times the baseline.
  EXPECT_LE(first.value, first.threshold + 1.0 / 30.0);
  char expected[128];
  std::snprintf(expected, sizeof expected, "Request rate %.1f rps exceeds 10.0x baseline (%.1f rps)", first.value,
                baseline);
  EXPECT_EQ(first.message, expected);
  // No cooldown: every further request of the flood raises again.
  EXPECT_GT(raised.size(), 200u);
}

TEST(RequestRateDetector, FewerThanTenRequestsNeverAlert) {
  RequestRateDetector d;
  d.baseline_rps = 0.001;
  d.baseline_moved_at_ms = kT0;
  d.timestamps.assign(8, kT0);
  EXPECT_FALSE(d.observe(kT0).has_value());  // nine held
  auto alert = d.observe(kT0);               // ten held
  ASSERT_TRUE(alert.has_value());
  EXPECT_DOUBLE_EQ(alert->value, 10.0 / 30.0);
  EXPECT_DOUBLE_EQ(alert->threshold, 0.01);
  EXPECT_EQ(alert->triggered_at_ms, kT0);
  EXPECT_EQ(alert->message, "Request rate 0.3 rps exceeds 10.0x baseline (0.0 rps)");

  // Under a baseline that makes ten times it reach the rate, nothing fires.
  RequestRateDetector calm;
  calm.baseline_rps = 0.1;
  calm.baseline_moved_at_ms = kT0;
  calm.timestamps.assign(9, kT0);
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
  EXPECT_EQ(d.checks_held, 1u);
  EXPECT_EQ(d.failures_held, 1u);
}

// A flood of checks, many in each millisecond, against the same checks
// held one by one: the alert fires and stays quiet at the same checks,
// with the same figures, while the window holds one entry a millisecond.
TEST(SignatureFailureDetector, ManyChecksAMillisecondCountAsEachOne) {
  SignatureFailureDetector d;
  d.window_ms = 1000;
  std::deque<std::pair<u128, bool>> each;  // every check the window holds
  std::size_t failures = 0;
  for (int i = 0; i < 50'000; ++i) {
    const u128 now = kT0 + static_cast<u128>(i / 7);  // 7 checks a millisecond: 7 windows in all
    // Failures come in stretches: one check in 16 in some, none in others.
    const bool ok = !((i / 5000) % 3 == 1 && i % 16 == 0);
    each.emplace_back(now, ok);
    failures += ok ? 0 : 1;
    while (each.front().first + d.window_ms < now) {
      failures -= each.front().second ? 0 : 1;
      each.pop_front();
    }
    const std::optional<Alert> alert = d.observe(ok, now);
    const double rate = static_cast<double>(failures) / static_cast<double>(each.size());
    ASSERT_EQ(alert.has_value(), each.size() >= d.min_events && rate > d.max_failure_rate) << "check " << i;
    if (alert) {
      ASSERT_DOUBLE_EQ(alert->value, rate);
      ASSERT_NE(alert->message.find("(" + std::to_string(failures) + " failures in " + std::to_string(each.size())),
                std::string::npos);
    }
  }
  EXPECT_LE(d.events.size(), static_cast<std::size_t>(d.window_ms) + 1);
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

}  // namespace alerts_test
}  // namespace kovra::metrics
