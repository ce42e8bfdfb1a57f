#pragma once

// Payloads of the signed node registry. Their compact JSON
// (json::write_json_compact) is the canonical text whose SHA-256 the
// envelope's payload hash covers.

#include <cstdint>
#include <optional>
#include <string>

#include "core/int128.h"
#include "codec/json/record.h"

namespace kovra::wire {

struct NodeRegistration {
  std::string node_pubkey;
  std::string role;
  std::optional<std::uint64_t> capacity;
  std::optional<u128> timestamp_ms;
  bool operator==(const NodeRegistration&) const = default;
};

constexpr auto json_schema(json::Tag<NodeRegistration>) {
  using R = NodeRegistration;
  using json::field;
  return json::record<R>("NodeRegistration", field("node_pubkey", &R::node_pubkey),
                         field("role", &R::role), field("capacity", &R::capacity),
                         field("timestamp_ms", &R::timestamp_ms, json::Presence::defaulted));
}

// Heartbeats and metric reports carry the same six fields but are distinct
// types with distinct names in error texts.
template <int Kind>
struct NodeLoadReport {
  std::string node_pubkey;
  std::string role;
  std::uint64_t queue_depth = 0;
  std::uint64_t node_latency_ms = 0;
  std::uint64_t uptime_seconds = 0;
  std::optional<u128> timestamp_ms;
  bool operator==(const NodeLoadReport&) const = default;
};

using NodeHeartbeat = NodeLoadReport<0>;
using NodeMetricReport = NodeLoadReport<1>;

template <int Kind>
constexpr auto json_schema(json::Tag<NodeLoadReport<Kind>>) {
  using R = NodeLoadReport<Kind>;
  using json::field;
  return json::record<R>(Kind == 0 ? "NodeHeartbeat" : "NodeMetricReport",
                         field("node_pubkey", &R::node_pubkey), field("role", &R::role),
                         field("queue_depth", &R::queue_depth),
                         field("node_latency_ms", &R::node_latency_ms),
                         field("uptime_seconds", &R::uptime_seconds),
                         field("timestamp_ms", &R::timestamp_ms, json::Presence::defaulted));
}

// One entry of the node registry, answered by GET "/metrics/summary".
struct NodeSummary {
  std::string node_pubkey;
  std::string role;
  std::uint64_t queue_depth = 0;
  std::uint64_t node_latency_ms = 0;
  std::uint64_t uptime_seconds = 0;
  u128 last_report_ms = 0;
  bool healthy = false;
  bool operator==(const NodeSummary&) const = default;
};

constexpr auto json_schema(json::Tag<NodeSummary>) {
  using R = NodeSummary;
  using json::field;
  return json::record<R>("NodeSummary", field("node_pubkey", &R::node_pubkey),
                         field("role", &R::role), field("queue_depth", &R::queue_depth),
                         field("node_latency_ms", &R::node_latency_ms),
                         field("uptime_seconds", &R::uptime_seconds),
                         field("last_report_ms", &R::last_report_ms),
                         field("healthy", &R::healthy));
}

}  // namespace kovra::wire
