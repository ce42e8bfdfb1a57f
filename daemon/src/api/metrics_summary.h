#pragma once

#include <cstddef>
#include <string>
#include <vector>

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

// The registry's entries after the health pass (each entry's `healthy`
// rewritten in `registry`, which the caller holds locked), copied out in
// the registry's order, so that the summary is rendered with the registry
// free for the routes that update it.
template <typename Registry>
std::vector<wire::NodeSummary> checked_entries(const SummaryInputs& in, Registry& registry) {
  std::vector<wire::NodeSummary> nodes;
  nodes.reserve(registry.size());
  for (auto& [key, entry] : registry) {
    entry.healthy = metrics::report_is_fresh(entry.last_report_ms, in.now_ms, in.heartbeat_timeout_ms);
    nodes.push_back(entry);
  }
  return nodes;
}

// What checked_entries' copy of `registry` holds in memory.
template <typename Registry>
std::size_t entries_bytes(const Registry& registry) {
  std::size_t bytes = 0;
  for (const auto& [key, entry] : registry) {
    bytes += sizeof(wire::NodeSummary) + entry.node_pubkey.capacity() + entry.role.capacity();
  }
  return bytes;
}

// The summary's text around the rows of "nodes", so that a long registry
// can be rendered a few rows at a time: `head` ends where the first row
// goes, `tail` goes on after the last. The counts are those of `nodes`.
struct SummaryFrame {
  std::string head;
  std::string tail;
};
SummaryFrame summary_frame(const SummaryInputs& in, const metrics::MetricsSnapshot& counters,
                           const std::vector<wire::NodeSummary>& nodes);

// Appends the row of one entry of "nodes", after a comma unless it is the
// first. An entry whose last report lies beyond the 64-bit range is shown
// with the largest 64-bit value.
void append_summary_row(std::string& text, const wire::NodeSummary& node, bool first);

}  // namespace kovra::api
