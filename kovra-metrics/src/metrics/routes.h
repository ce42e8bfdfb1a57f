#pragma once

#include <deque>
#include <string_view>
#include <vector>

#include "core/int128.h"
#include "metrics/alerts.h"
#include "metrics/counters.h"
#include "metrics/latency_histogram.h"
#include "codec/json/value.h"
#include "wire/registry_payloads.h"

// The JSON answers of GET "/alerts", "/metrics/summary" and
// "/metrics/latency-profile". Each is a plain function of the state it
// reads; the control router takes the locks and sends the value with status
// 200. Objects come out with sorted keys.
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

// What GET "/metrics/summary" reads besides the registry, in its order:
// the percentiles, the clock, the work queue length (taken and released
// before the registry is locked) and the node-latency cell.
struct SummaryInputs {
  LatencyPercentiles latency;
  u128 now_ms = 0;
  uint64_t queue_depth = 0;
  uint32_t average_latency_ms = 0;
  u128 heartbeat_timeout_ms = 30000;
};

// The summary from entries that already went through the health pass, in
// the registry's order. An entry whose last report lies beyond the 64-bit
// range is shown with the largest 64-bit value.
json::JsonValue summary_answer(const SummaryInputs& in, const MetricsSnapshot& counters,
                               const std::vector<const wire::NodeSummary*>& nodes);

// The whole route body: the health pass over `registry` (a map from node key
// to wire::NodeSummary that the caller holds locked for the whole call;
// each entry's `healthy` is rewritten), the counter snapshot, then the
// answer.
template <typename Registry>
json::JsonValue metrics_summary_answer(const SummaryInputs& in, const MetricsCounters& counters, Registry& registry) {
  std::vector<const wire::NodeSummary*> nodes;
  nodes.reserve(registry.size());
  for (auto& [key, entry] : registry) {
    entry.healthy = report_is_fresh(entry.last_report_ms, in.now_ms, in.heartbeat_timeout_ms);
    nodes.push_back(&entry);
  }
  return summary_answer(in, counters.snapshot(), nodes);
}

}  // namespace kovra::metrics
