#include "api/metrics_summary.h"

#include <limits>

#include "codec/json/record.h"

namespace kovra::api {
namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

json::JsonValue node_to_json_value(const wire::NodeSummary& node) {
  // The JSON writer stops at 64 bits; a report stamped beyond that (only a
  // peer's bad clock or a forged payload can do it) must not take the whole
  // summary down.
  wire::NodeSummary shown = node;
  shown.last_report_ms = node.last_report_ms > kU64Max ? kU64Max : node.last_report_ms;
  auto value = json::to_json_value(shown);
  return value.ok() ? std::move(value.value()) : json::JsonValue();
}

}  // namespace

json::JsonValue summary_answer(const SummaryInputs& in, const metrics::MetricsSnapshot& c,
                               const std::vector<const wire::NodeSummary*>& nodes) {
  uint64_t healthy = 0;
  json::JsonValue list = json::JsonValue::array();
  for (const wire::NodeSummary* node : nodes) {
    if (node->healthy) ++healthy;
    list.push_back(node_to_json_value(*node));
  }
  const uint64_t unhealthy = nodes.size() - healthy;
  const metrics::SummaryEstimates e = metrics::summary_estimates(c);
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

}  // namespace kovra::api
