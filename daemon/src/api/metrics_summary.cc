/*
 * Renders the metrics summary as text in pieces that join into one JSON object. summary_frame
 * builds what goes before and after the list of nodes, and append_summary_row adds one entry at a
 * time between the two, so a caller can pause between rows. The caller writes the head, then the
 * rows in order, then the tail; no piece is valid JSON alone. No state is kept here and no lock is
 * taken, and the health flags must have been brought up to date before the nodes are passed in.
 */
#include "api/metrics_summary.h"

#include <algorithm>
#include <limits>

#include "codec/json/record.h"
#include "codec/json/value.h"

namespace kovra::api {
namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// Clamps the stamp in a copy, so the caller's entry keeps its full value. Should the conversion
// still fail, the row becomes a default JSON value and the list keeps its length.
json::JsonValue node_to_json_value(const wire::NodeSummary& node) {
  // The JSON writer stops at 64 bits; a report stamped beyond that (only a
  // peer's bad clock or a forged payload can do it) must not take the whole
  // summary down.
  wire::NodeSummary shown = node;
  // A stamp of 2^100 is shown as 18446744073709551615; one that fits in 64 bits passes unchanged.
  shown.last_report_ms = node.last_report_ms > kU64Max ? kU64Max : node.last_report_ms;
  auto value = json::to_json_value(shown);
  return value.ok() ? std::move(value.value()) : json::JsonValue();
}

}  // namespace

SummaryFrame summary_frame(const SummaryInputs& in, const metrics::MetricsSnapshot& c,
                           const std::vector<wire::NodeSummary>& nodes) {
  const uint64_t all = nodes.size();
  // Counts the flags as they stand and compares no times, so nodes that skipped the health pass
  // would be counted by old flags.
  const uint64_t healthy =
      static_cast<uint64_t>(std::count_if(nodes.begin(), nodes.end(), [](const auto& n) { return n.healthy; }));
  // Cannot wrap, as the healthy nodes are a subset of all. A single unhealthy one turns the status
  // below to "degraded".
  const uint64_t unhealthy = all - healthy;
  const metrics::SummaryEstimates e = metrics::summary_estimates(c);
  // The keys in byte order, "nodes" between the two objects: the head's
  // closing brace and the tail's opening one give way to the list.
  SummaryFrame frame;
  frame.head = json::json_object({
                                     {"active_nodes", all},
                                     {"authentication_failure_rate", e.authentication_failure_rate},
                                     {"average_latency_ms", in.average_latency_ms},
                                     {"equivalent_cloud_gpu_cost_usd", e.equivalent_cloud_gpu_cost_usd},
                                     {"estimated_gpu_savings_percent", e.estimated_gpu_savings_percent},
                                     {"estimated_gpu_savings_usd", e.estimated_gpu_savings_usd},
                                     {"healthy_nodes", healthy},
                                     {"node_identity_auth_failures_total", c.node_identity_auth_failures_total},
                                     {"node_identity_status", unhealthy == 0 ? "ok" : "degraded"},
                                 })
                   .to_compact();
  // Overwrites the closing brace, so the object stays open and the text ends in an opening
  // bracket, ready for the first row or, with no nodes, for the tail's closing bracket.
  frame.head.back() = ',';
  frame.head += R"("nodes":[)";
  frame.tail = json::json_object({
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
                                 })
                   .to_compact();
  // The opening brace becomes a comma and a bracket goes before it, so the tail starts with
  // ],"offload_percentage_estimate". Its own closing brace then ends the whole object.
  frame.tail.front() = ',';
  frame.tail.insert(0, "]");
  return frame;
}

void append_summary_row(std::string& text, const wire::NodeSummary& node, bool first) {
  // The comma goes before a row, not after it, so the text can stop after any row and take the
  // tail directly. Only the first row of the whole list is `first`, not the first of each slice.
  if (!first) text += ',';
  text += node_to_json_value(node).to_compact();
}

}  // namespace kovra::api
