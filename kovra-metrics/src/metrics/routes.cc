/*
 * Turns alerts, latency percentiles and counters into JSON answers and cost estimates, and decides
 * how report times are judged. The functions keep no state and work only on their arguments.
 * accepted_report_time() picks the time to store, and report_is_fresh() later measures a stored
 * time against the clock.
 */
#include "metrics/routes.h"

#include <algorithm>
#include <limits>


namespace kovra::metrics {
namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// Larger values become the 64-bit maximum instead of losing their high bits.
uint64_t saturating_u64(u128 v) { return v > kU64Max ? kU64Max : static_cast<uint64_t>(v); }

}  // namespace

json::JsonValue alert_to_json_value(const Alert& a) {
  return json::json_object({
      {"kind", alert_kind_json_name(a.kind)},
      {"severity", alert_severity_json_name(a.severity)},
      {"message", a.message},
      {"triggered_at_ms", saturating_u64(a.triggered_at_ms)},
      {"value", a.value},
      {"threshold", a.threshold},
  });
}

json::JsonValue alerts_answer(const std::deque<Alert>& alerts) {
  json::JsonValue list = json::JsonValue::array();
  for (const Alert& a : alerts) list.push_back(alert_to_json_value(a));
  return json::json_object({{"alerts", std::move(list)}});
}

json::JsonValue latency_profile_answer(const LatencyPercentiles& p) {
  return json::json_object({
      {"gossipsub_propagation_ms",
       json::json_object({{"p50", p.p50}, {"p90", p.p90}, {"p99", p.p99}, {"samples", p.samples}})},
      {"source", kDaemonSourceLabel},
  });
}

SummaryEstimates summary_estimates(const MetricsSnapshot& c) {
  const uint64_t processed = c.tokens_processed_total;
  const uint64_t offloaded = c.tokens_offloaded_to_scouts_total;
  const uint64_t auth = c.node_identity_auth_failures_total;
  // Compared before adding, because the unsigned sum would wrap to a small total.
  const uint64_t total = processed > kU64Max - offloaded ? kU64Max : processed + offloaded;
  const auto f = [](uint64_t v) { return static_cast<double>(v); };

  SummaryEstimates e;
  e.offload_percentage_estimate = total == 0 ? 0.0 : f(offloaded) / f(total) * 100.0;
  // With nothing offloaded there is nothing to verify, hence 100. Otherwise 500 processed against
  // 1000 offloaded gives 50, and the cap holds it at 100 when more was processed than offloaded.
  e.verification_rate = offloaded == 0 ? 100.0 : std::min(f(processed) / f(offloaded) * 100.0, 100.0);
  const double offload = e.offload_percentage_estimate;
  // An offload of 50 gives 0.2 * min(30, 90) + 40 = 46.
  e.estimated_gpu_savings_percent = std::clamp(0.2 * std::min(0.6 * offload, 90.0) + 0.8 * offload, 0.0, 95.0);
  e.equivalent_cloud_gpu_cost_usd = f(processed) / 1000000.0 * 4.0;
  e.estimated_gpu_savings_usd = e.equivalent_cloud_gpu_cost_usd * (e.estimated_gpu_savings_percent / 100.0);
  e.authentication_failure_rate = total == 0 ? 0.0 : f(auth) / f(total) * 100.0;
  return e;
}

bool report_is_fresh(u128 last_report_ms, u128 now_ms, u128 timeout_ms) {
  // u128 is unsigned, so subtracting a later time would wrap to a huge age.
  const u128 age = last_report_ms > now_ms ? 0 : now_ms - last_report_ms;
  return age <= timeout_ms;
}

u128 accepted_report_time(std::optional<u128> stamp_ms, u128 arrival_ms) {
  if (!stamp_ms) return arrival_ms;
  const u128 latest = arrival_ms + kMaxReportClockSkewMs;
  // The limit itself is still believed: for an arrival at 1000000, a stamp of 1060000 is kept and
  // 1060001 is replaced by the arrival.
  return *stamp_ms > latest ? arrival_ms : *stamp_ms;
}

}  // namespace kovra::metrics
