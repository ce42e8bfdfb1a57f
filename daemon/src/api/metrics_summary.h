#pragma once

#include <vector>

#include "codec/json/value.h"
#include "core/int128.h"
#include "metrics/counters.h"
#include "metrics/latency_histogram.h"
#include "metrics/routes.h"
#include "wire/registry_payloads.h"

// The JSON answer of GET "/metrics/summary": the counter estimates of
// kovra-metrics beside the entries of the node registry.
namespace kovra::api {

// What GET "/metrics/summary" reads besides the registry, in its order:
// the percentiles, the clock, the work queue length (taken and released
// before the registry is locked) and the node-latency cell.
struct SummaryInputs {
  metrics::LatencyPercentiles latency;
  u128 now_ms = 0;
  uint64_t queue_depth = 0;
  uint32_t average_latency_ms = 0;
  u128 heartbeat_timeout_ms = 30000;
};

// The summary from entries that already went through the health pass, in
// the registry's order. An entry whose last report lies beyond the 64-bit
// range is shown with the largest 64-bit value.
json::JsonValue summary_answer(const SummaryInputs& in, const metrics::MetricsSnapshot& counters,
                               const std::vector<const wire::NodeSummary*>& nodes);

// The whole route body: the health pass over `registry` (a map from node key
// to wire::NodeSummary that the caller holds locked for the whole call;
// each entry's `healthy` is rewritten), the counter snapshot, then the
// answer.
template <typename Registry>
json::JsonValue metrics_summary_answer(const SummaryInputs& in, const metrics::MetricsCounters& counters,
                                       Registry& registry) {
  std::vector<const wire::NodeSummary*> nodes;
  nodes.reserve(registry.size());
  for (auto& [key, entry] : registry) {
    entry.healthy = metrics::report_is_fresh(entry.last_report_ms, in.now_ms, in.heartbeat_timeout_ms);
    nodes.push_back(&entry);
  }
  return summary_answer(in, counters.snapshot(), nodes);
}

}  // namespace kovra::api
