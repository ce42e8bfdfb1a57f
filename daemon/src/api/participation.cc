#include "api/participation.h"

#include <chrono>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/http/extract.h"
#include "api/node_log_ring.h"
#include "codec/json/value.h"
#include "codec/json/writer.h"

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

// The status object is written straight into its text, keys in ascending
// byte order as the generic JSON object puts them, floats as the doubles
// they widen to, as the generic object does. Only peer_id and recent_logs
// need locks, and they sort between the lock-free members, so the text is
// written in three parts and the locks are held for the middle one only.

void write_status_head(const AppState& state, json::JsonWriter& w) {
  // One read, so health_status never disagrees with participation_enabled.
  const bool enabled = state.participation_enabled->load();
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
}

void write_status_locked_part(const NodeTopology& topology, const NodeLogRing& ring, json::JsonWriter& w) {
  w.key("peer_id");
  w.string(topology.kovra_peer_id);
  w.key("recent_logs");
  w.begin_array();
  for (const std::string& line : ring) {
    w.element();
    w.string(line);
  }
  w.end_array();
}

void write_status_tail(const wire::ResourcePolicy& policy, json::JsonWriter& w) {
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
  json::JsonWriter w(body, false);
  write_status_head(state, w);
  // The locks are held for a microsecond or so, so a busy lock is tried
  // again later rather than queued for: a queued waiter owns the lock from
  // the release until the scheduler reaches it, and under load every other
  // status request would then queue behind it and pass the lock on at one
  // scheduler round each. First a few yields, then short sleeps; a lock
  // still busy after that is held for long, and the queued wait takes over.
  constexpr int kYields = 8;
  constexpr int kSleeps = 6;  // 1, 2, 4 ... 32 ms
  auto executor = co_await boost::asio::this_coro::executor;
  for (int attempt = 0;; ++attempt) {
    auto topology = state.topology->try_lock();
    decltype(state.node_logs->try_lock()) ring;
    if (topology) ring = state.node_logs->try_lock();
    if (topology && ring) {
      write_status_locked_part(**topology, **ring, w);
      // The ring's lock goes first, then the topology's.
      ring->release();
      break;
    }
    ring.reset();
    topology.reset();
    if (attempt == kYields + kSleeps) {
      auto waited_topology = co_await state.topology->lock();
      auto waited_ring = co_await state.node_logs->lock();
      write_status_locked_part(*waited_topology, *waited_ring, w);
      waited_ring.release();
      break;
    }
    if (attempt < kYields) {
      auto yielded = boost::asio::post(executor, boost::asio::use_awaitable);
      co_await std::move(yielded);
    } else {
      boost::asio::steady_timer pause(executor, std::chrono::milliseconds(1 << (attempt - kYields)));
      auto slept = pause.async_wait(boost::asio::use_awaitable);
      co_await std::move(slept);
    }
  }
  write_status_tail(state.resource_policy, w);
  co_return http::json_response(std::move(body));
}

}  // namespace kovra::api
