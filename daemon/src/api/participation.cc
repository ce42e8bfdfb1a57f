#include "api/participation.h"

#include "api/http/extract.h"
#include "api/node_log_ring.h"
#include "wire/json/value.h"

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

boost::asio::awaitable<http::Reply> toggle_participation_handler(AppState state, http::Request& request) {
  auto body = http::json_body<wire::ParticipationToggle>(request);
  if (auto* refusal = std::get_if<http::Response>(&body)) co_return std::move(*refusal);
  bool enabled = std::get<wire::ParticipationToggle>(body).enabled;
  state.participation_enabled->store(enabled);
  std::string line = std::string("participation toggled to ") + (enabled ? "true" : "false");
  co_await push_node_log(state, std::move(line));
  co_return http::json_response(json::json_object({{"ok", true}, {"participation_enabled", enabled}}).to_compact());
}

boost::asio::awaitable<http::Reply> node_status_handler(AppState state, http::Request&) {
  json::JsonValue status = json::JsonValue::object();
  {
    auto topology = co_await state.topology->lock();
    auto ring = co_await state.node_logs->lock();
    status.set("ok", true);
    status.set("node_role", state.node_role);
    status.set("node_public_key", state.node_pubkey);
    status.set("participation_enabled", state.participation_enabled->load());
    // A record of f32s and a bool: the conversion cannot fail.
    status.set("resource_policy", json::to_json_value(state.resource_policy).value());
    status.set("current_load", state.load->load());
    status.set("capacity", state.capacity->load());
    status.set("latency_ms", state.latency_ms->load());
    status.set("health_status", state.participation_enabled->load() ? "healthy" : "paused");
    status.set("peer_id", topology->kovra_peer_id);
    json::JsonValue logs = json::JsonValue::array();
    for (const std::string& line : *ring) logs.push_back(line);
    status.set("recent_logs", std::move(logs));
    // The ring's lock goes first, then the topology's.
    ring.release();
  }
  co_return http::json_response(status.to_compact());
}

}  // namespace kovra::api
