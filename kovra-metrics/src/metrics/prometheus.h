#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/int128.h"
#include "metrics/counters.h"

// The Prometheus text exposition of GET "/metrics".
namespace kovra::metrics {

inline constexpr std::string_view kPrometheusContentType = "text/plain; version=0.0.4";

// Gauges sampled from the node's state when a scrape arrives.
struct PrometheusGauges {
  uint64_t queue_depth = 0;
  uint64_t active_node_count = 0;
  uint64_t scheduler_decision_latency_ms = 0;
  uint64_t e2e_request_latency_p50_ms = 0;
  uint64_t e2e_request_latency_p95_ms = 0;  // the 0.95 quantile
  uint64_t e2e_request_latency_p99_ms = 0;
  uint64_t node_uptime_seconds = 0;
  uint32_t node_latency_ms = 0;
};

// Twenty blocks of "# HELP", "# TYPE" and value lines, each line ended by a
// line feed, no labels. Loads the counters itself.
std::string render_prometheus(const MetricsCounters& counters, const PrometheusGauges& gauges);

// Whole seconds since `started_at_ms`; 0 when the start lies in the future.
uint64_t uptime_seconds(u128 started_at_ms, u128 now_ms);

}  // namespace kovra::metrics

#include "metrics/latency_histogram.h"

namespace kovra::metrics {

// What GET "/metrics" reads of the node's state, each value taken on its own
// (the two collection sizes under their locks, one after the other).
struct ScrapeInputs {
  uint64_t queue_depth = 0;        // work queue length
  uint64_t active_node_count = 0;  // node registry entries
  uint32_t node_latency_ms = 0;    // the shared node-latency cell
  LatencyPercentiles latency;      // of the propagation histogram
  u128 started_at_ms = 0;
  u128 now_ms = 0;
};

PrometheusGauges scrape_gauges(const ScrapeInputs& in);

// A finished plain-text answer for the router to send.
struct TextReply {
  unsigned status = 200;
  std::string_view content_type;
  std::string body;
};

// The answer of GET "/metrics": status 200, the exposition content type.
TextReply metrics_reply(const MetricsCounters& counters, const ScrapeInputs& in);

}  // namespace kovra::metrics
