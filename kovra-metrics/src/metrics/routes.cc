#include "metrics/routes.h"

#include <algorithm>
#include <limits>

#include "codec/json/record.h"

namespace kovra::metrics {
namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

uint64_t saturating_u64(u128 v) { return v > kU64Max ? kU64Max : static_cast<uint64_t>(v); }

json::JsonValue node_to_json_value(const wire::NodeSummary& node) {
  // The JSON writer stops at 64 bits; a report stamped beyond that (only a
  // peer's bad clock or a forged payload can do it) must not take the whole
  // summary down.
  wire::NodeSummary shown = node;
  shown.last_report_ms = saturating_u64(node.last_report_ms);
  auto value = json::to_json_value(shown);
  return value.ok() ? std::move(value.value()) : json::JsonValue();
}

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
  const uint64_t total = processed > kU64Max - offloaded ? kU64Max : processed + offloaded;
  const auto f = [](uint64_t v) { return static_cast<double>(v); };

  SummaryEstimates e;
  e.offload_percentage_estimate = total == 0 ? 0.0 : f(offloaded) / f(total) * 100.0;
  e.verification_rate = offloaded == 0 ? 100.0 : std::min(f(processed) / f(offloaded) * 100.0, 100.0);
  const double offload = e.offload_percentage_estimate;
  e.estimated_gpu_savings_percent = std::clamp(0.2 * std::min(0.6 * offload, 90.0) + 0.8 * offload, 0.0, 95.0);
  e.equivalent_cloud_gpu_cost_usd = f(processed) / 1000000.0 * 4.0;
  e.estimated_gpu_savings_usd = e.equivalent_cloud_gpu_cost_usd * (e.estimated_gpu_savings_percent / 100.0);
  e.authentication_failure_rate = total == 0 ? 0.0 : f(auth) / f(total) * 100.0;
  return e;
}

bool report_is_fresh(u128 last_report_ms, u128 now_ms, u128 timeout_ms) {
  const u128 age = last_report_ms > now_ms ? 0 : now_ms - last_report_ms;
  return age <= timeout_ms;
}

json::JsonValue summary_answer(const SummaryInputs& in, const MetricsSnapshot& c,
                               const std::vector<const wire::NodeSummary*>& nodes) {
  uint64_t healthy = 0;
  json::JsonValue list = json::JsonValue::array();
  for (const wire::NodeSummary* node : nodes) {
    if (node->healthy) ++healthy;
    list.push_back(node_to_json_value(*node));
  }
  const uint64_t unhealthy = nodes.size() - healthy;
  const SummaryEstimates e = summary_estimates(c);
  return json::json_object({
      {"active_nodes", static_cast<uint64_t>(nodes.size())},
      {"authentication_failure_rate", e.authentication_failure_rate},
      {"average_latency_ms", in.average_latency_ms},
      {"equivalent_cloud_gpu_cost_usd", e.equivalent_cloud_gpu_cost_usd},
      {"estimated_gpu_savings_percent", e.estimated_gpu_savings_percent},
      {"estimated_gpu_savings_usd", e.estimated_gpu_savings_usd},
      {"healthy_nodes", healthy},
      {"node_identity_auth_failures_total", c.node_identity_auth_failures_total},
      {"node_identity_status", unhealthy == 0 ? "ok" : "degraded"},
      {"nodes", std::move(list)},
      {"offload_percentage_estimate", e.offload_percentage_estimate},
      // The 0.95 quantile, as the name says.
      {"p95_latency_ms", in.latency.p95},
      {"p99_latency_ms", in.latency.p99},
      {"queue_depth", in.queue_depth},
      {"signature_verification_failures_total", c.signature_verification_failures_total},
      {"task_failures_total", c.task_failures_total},
      {"tokens_offloaded_to_scouts_total", c.tokens_offloaded_to_scouts_total},
      {"tokens_processed_total", c.tokens_processed_total},
      {"unhealthy_nodes", unhealthy},
      {"verification_fallback_total", c.verification_fallback_total},
      {"verification_rate", e.verification_rate},
  });
}

}  // namespace kovra::metrics
