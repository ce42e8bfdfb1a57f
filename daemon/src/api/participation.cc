#include "api/participation.h"

#include "api/http/extract.h"
#include "api/node_log_ring.h"
#include "wire/json/value.h"
#include "wire/json/writer.h"

namespace kovra::api {

Status check_participation(const AppState& state) {
  if (!state.participation_enabled->load()) return Error("node participation disabled");
  uint32_t capacity = state.capacity->load();
  uint32_t load = state.load->load();
  if (load != 0 && state.resource_policy.idle_only_mode) return Error("idle_only_mode enabled and node is busy");
  float ratio = static_cast<float>(load) / static_cast<float>(capacity == 0 ? 1 : capacity);
  // A cutoff that is not a number compares false and never refuses.
  if (ratio > state.resource_policy.load_threshold_cutoff) return Error("load threshold cutoff reached");
  return {};
}

boost::asio::awaitable<http::Reply> toggle_participation_handler(const AppState& state, http::Request& request) {
  auto body = http::json_body<wire::ParticipationToggle>(request);
  if (auto* refusal = std::get_if<http::Response>(&body)) co_return std::move(*refusal);
  bool enabled = std::get<wire::ParticipationToggle>(body).enabled;
  state.participation_enabled->store(enabled);
  std::string line = std::string("participation toggled to ") + (enabled ? "true" : "false");
  co_await push_node_log(state, std::move(line));
  co_return http::json_response(json::json_object({{"ok", true}, {"participation_enabled", enabled}}).to_compact());
}

namespace {

// The status object written straight into its text, keys in ascending
// byte order as the generic JSON object would put them. Floats are
// written as the doubles they widen to, as the generic object does.
void write_node_status(const AppState& state, const NodeTopology& topology, const NodeLogRing& ring,
                       std::string& out) {
  // One read, so health_status never disagrees with participation_enabled.
  const bool enabled = state.participation_enabled->load();
  const wire::ResourcePolicy& policy = state.resource_policy;
  json::JsonWriter w(out, false);
  w.begin_object();
  w.key("capacity");
  w.u64(state.capacity->load());
  w.key("current_load");
  w.u64(state.load->load());
  w.key("health_status");
  w.string(enabled ? "healthy" : "paused");
  w.key("latency_ms");
  w.u64(state.latency_ms->load());
  w.key("node_public_key");
  w.string(state.node_pubkey);
  w.key("node_role");
  w.string(state.node_role);
  w.key("ok");
  w.boolean(true);
  w.key("participation_enabled");
  w.boolean(enabled);
  w.key("peer_id");
  w.string(topology.kovra_peer_id);
  w.key("recent_logs");
  w.begin_array();
  for (const std::string& line : ring) {
    w.element();
    w.string(line);
  }
  w.end_array();
  w.key("resource_policy");
  w.begin_object();
  w.key("idle_only_mode");
  w.boolean(policy.idle_only_mode);
  w.key("load_threshold_cutoff");
  w.f64(static_cast<double>(policy.load_threshold_cutoff));
  w.key("max_cpu_usage");
  w.f64(static_cast<double>(policy.max_cpu_usage));
  w.key("max_gpu_usage");
  w.f64(static_cast<double>(policy.max_gpu_usage));
  w.end_object();
  w.end_object();
}

}  // namespace

boost::asio::awaitable<http::Reply> node_status_handler(const AppState& state, http::Request&) {
  std::string body;
  body.reserve(512);
  {
    // Most of the time both locks are free: take them without suspending.
    auto topology = state.topology->try_lock();
    if (!topology) {
      auto waited = co_await state.topology->lock();
      topology.emplace(std::move(waited));
    }
    auto ring = state.node_logs->try_lock();
    if (!ring) {
      auto waited = co_await state.node_logs->lock();
      ring.emplace(std::move(waited));
    }
    write_node_status(state, **topology, **ring, body);
    // The ring's lock goes first, then the topology's.
    ring->release();
  }
  co_return http::json_response(std::move(body));
}

}  // namespace kovra::api
