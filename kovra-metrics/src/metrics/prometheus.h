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
