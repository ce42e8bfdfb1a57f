#pragma once

#include <deque>
#include <optional>
#include <string_view>

#include "core/int128.h"
#include "metrics/alerts.h"
#include "metrics/counters.h"
#include "metrics/latency_histogram.h"
#include "codec/json/value.h"

// The JSON answers of GET "/alerts" and "/metrics/latency-profile", and the
// estimates GET "/metrics/summary" derives from the counters (the summary
// itself also lists the node registry, so it is built by the control API).
// Each is a plain function of the state it reads; the control router takes
// the locks and sends the value with status 200. Objects come out with
// sorted keys.
namespace kovra::metrics {

// The daemon's fixed "source" label; GET "/topology" shows the same one.
inline constexpr std::string_view kDaemonSourceLabel = "kovra-daemon";

// {"kind", "message", "severity", "threshold", "triggered_at_ms", "value"}.
json::JsonValue alert_to_json_value(const Alert& alert);

// {"alerts": [...]} from a copy of the ring, oldest first.
json::JsonValue alerts_answer(const std::deque<Alert>& alerts);

// {"gossipsub_propagation_ms": {"p50", "p90", "p99", "samples"}, "source"}.
json::JsonValue latency_profile_answer(const LatencyPercentiles& latency);

// The cost estimates derived from the counters, in 64-bit floats.
struct SummaryEstimates {
  double offload_percentage_estimate = 0.0;
  double verification_rate = 0.0;
  double estimated_gpu_savings_percent = 0.0;
  double equivalent_cloud_gpu_cost_usd = 0.0;
  double estimated_gpu_savings_usd = 0.0;
  double authentication_failure_rate = 0.0;
};
SummaryEstimates summary_estimates(const MetricsSnapshot& counters);

// A registry entry is healthy while its last report is at most `timeout_ms`
// old; a report from the future counts as fresh.
bool report_is_fresh(u128 last_report_ms, u128 now_ms, u128 timeout_ms);

// How far a reporter's clock may run ahead of ours before its stamp is
// not believed; honest clocks are seconds apart at most.
inline constexpr u128 kMaxReportClockSkewMs = 60000;

// The time to keep for a report that arrived at `arrival_ms`: its own
// stamp, or the arrival when it has none or one more than
// kMaxReportClockSkewMs ahead. A stamp set far ahead would otherwise make
// the report fresh for ever (its age counts as 0).
u128 accepted_report_time(std::optional<u128> stamp_ms, u128 arrival_ms);

}  // namespace kovra::metrics
