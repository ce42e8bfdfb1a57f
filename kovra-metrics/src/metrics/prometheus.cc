/*
 * Builds the text that answers a Prometheus scrape. metrics_reply turns ScrapeInputs into gauges
 * through scrape_gauges, and render_prometheus joins them with a fresh snapshot of the counters,
 * writing one block per metric in a fixed order. Nothing is kept between scrapes, and the counters
 * are only read, so a scrape resets nothing.
 */
#include "metrics/prometheus.h"

#include <charconv>

#include "core/int128.h"

namespace kovra::metrics {
namespace {

// Appends HELP, TYPE and value lines for one metric. The help text goes in unescaped, so it must
// hold no line feed or backslash, which the format requires to be escaped.
void block(std::string& out, std::string_view name, std::string_view type, std::string_view help, uint64_t value) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
  out += name;
  out += ' ';
  // The largest uint64_t has 20 digits, so to_chars cannot run out of room and its error code
  // needs no check.
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
  out += '\n';
}

}  // namespace

std::string render_prometheus(const MetricsCounters& counters, const PrometheusGauges& g) {
  // One snapshot serves all counter blocks; raises that arrive during rendering show up in the
  // next scrape.
  const MetricsSnapshot c = counters.snapshot();
  std::string out;
  out.reserve(3072);
  constexpr std::string_view kCounter = "counter";
  constexpr std::string_view kGauge = "gauge";
  block(out, "kovra_tokens_processed_total", kCounter, "Total tokens processed.", c.tokens_processed_total);
  block(out, "kovra_tokens_offloaded_to_scouts_total", kCounter, "Total tokens offloaded to scouts.",
        c.tokens_offloaded_to_scouts_total);
  block(out, "kovra_verification_fallback_total", kCounter, "Verification fallback executions.",
        c.verification_fallback_total);
  block(out, "kovra_task_failures_total", kCounter, "Total task failures.", c.task_failures_total);
  block(out, "kovra_signature_verification_failures_total", kCounter, "Signature verification failures.",
        c.signature_verification_failures_total);
  block(out, "kovra_node_identity_auth_failures_total", kCounter, "Node identity authentication failures.",
        c.node_identity_auth_failures_total);
  // Gauges stand between the counters, and the tests compare the whole sequence, so moving a block
  // changes the tested output.
  block(out, "kovra_queue_depth", kGauge, "Current work queue depth.", g.queue_depth);
  block(out, "kovra_active_node_count", kGauge, "Current active node count.", g.active_node_count);
  block(out, "kovra_node_latency_ms", kGauge, "Current average node latency in ms.", g.node_latency_ms);
  block(out, "kovra_scheduler_decision_latency_ms", kGauge, "Scheduler decision latency in ms.",
        g.scheduler_decision_latency_ms);
  block(out, "kovra_e2e_request_latency_p50_ms", kGauge, "End-to-end request latency p50 in ms.",
        g.e2e_request_latency_p50_ms);
  block(out, "kovra_e2e_request_latency_p95_ms", kGauge, "End-to-end request latency p95 in ms.",
        g.e2e_request_latency_p95_ms);
  block(out, "kovra_e2e_request_latency_p99_ms", kGauge, "End-to-end request latency p99 in ms.",
        g.e2e_request_latency_p99_ms);
  block(out, "kovra_node_uptime_seconds", kGauge, "Node uptime in seconds.", g.node_uptime_seconds);
  block(out, "kovra_scout_dropoff_total", kCounter, "Scout disconnection events.", c.scout_dropoff_total);
  block(out, "kovra_pow_challenges_issued_total", kCounter, "PoW challenges issued.", c.pow_challenges_issued_total);
  block(out, "kovra_pow_challenges_failed_total", kCounter, "PoW challenges failed.", c.pow_challenges_failed_total);
  block(out, "kovra_private_route_total", kCounter, "Private route requests.", c.private_route_total);
  block(out, "kovra_prompt_replay_total", kCounter, "Prompt replay fallback events.", c.prompt_replay_total);
  block(out, "kovra_fallback_invocations_total", kCounter, "Centralized fallback invocations.",
        c.fallback_invocations_total);
  return out;
}

uint64_t uptime_seconds(u128 started_at_ms, u128 now_ms) {
  // u128 is unsigned: without this test a start after `now_ms` would wrap to a huge uptime.
  // Otherwise the division cuts, so 1000 to 2999 is 1999 ms and gives 1.
  if (now_ms <= started_at_ms) return 0;
  return static_cast<uint64_t>((now_ms - started_at_ms) / 1000);
}

}  // namespace kovra::metrics

namespace kovra::metrics {

PrometheusGauges scrape_gauges(const ScrapeInputs& in) {
  PrometheusGauges g;
  g.queue_depth = in.queue_depth;
  g.active_node_count = in.active_node_count;
  g.scheduler_decision_latency_ms = 0;
  // The histogram's p90 has no gauge and is left out; the 95 gauge takes p95.
  g.e2e_request_latency_p50_ms = in.latency.p50;
  g.e2e_request_latency_p95_ms = in.latency.p95;
  g.e2e_request_latency_p99_ms = in.latency.p99;
  g.node_uptime_seconds = uptime_seconds(in.started_at_ms, in.now_ms);
  g.node_latency_ms = in.node_latency_ms;
  return g;
}

TextReply metrics_reply(const MetricsCounters& counters, const ScrapeInputs& in) {
  // The content type is a view of a constant, so it stays valid after the reply is moved or
  // stored.
  return {200, kPrometheusContentType, render_prometheus(counters, scrape_gauges(in))};
}

}  // namespace kovra::metrics
