/*
 * Serialises scout work requests, pipeline activations and browser results to JSON and publishes
 * each kind on its topic. The pipeline path picks hosts for the next layer, diverts long prompts
 * to the central fallback, and otherwise opens a race before publishing one copy per host. The
 * host directory, the fallback requests and the race pool are shared state; each is locked in a
 * scope of its own, so no two locks overlap and none is held while publishing.
 */
#include "main/events/work_dispatch.h"

#include <algorithm>

#include "core/clock.h"
#include "core/log.h"
#include "main/log_target.h"
#include "main/events/centralized_fallback.h"
#include "main/events/node_topics.h"
#include "network/training_packet.h"
#include "codec/json/record.h"

namespace kovra::events {
namespace {

using daemon::kTarget;

std::string forward_packet_json(network::ForwardPassActivation activation) {
  std::string bytes;
  network::serialize_json(network::TrainingGossipPacket{std::move(activation)}, bytes);
  return bytes;
}

// True when the request belongs to a long prompt registered for the
// central fallback; the mesh is bypassed for it.
boost::asio::awaitable<bool> is_long_context(EventContext& ctx, const std::string& request_id) {
  auto pending = co_await ctx.state.fallback_requests->lock();
  auto it = pending->find(request_id);
  // The comparison is strict: with a threshold of 10, a prompt of 11 tokens is long and one of 10
  // is not. An id that is not registered counts as short.
  co_return it != pending->end() && it->second.token_count > ctx.state.fallback_config->long_context_threshold;
}

}  // namespace

// The lower bound matters for a pool size of 0, which still sends the activation to one host.
uint64_t forward_fan_out(uint64_t race_pool_size) { return std::clamp<uint64_t>(race_pool_size, 1, kMaxForwardFanOut); }

boost::asio::awaitable<void> on_work_request(EventContext& ctx, wire::WorkRequest request) {
  if (!request.created_at_ms) request.created_at_ms = now_ms();
  // The JSON writer cannot fail on a WorkRequest, so the serialisation
  // error of other writers has no counterpart here.
  std::string bytes = json::write_json_compact(request);
  Result<std::string> published = ctx.network.publish(kWorkTopic, bytes);
  if (!published.ok()) {
    log::warn(kTarget, "gossipsub publish failed (no peers?)",
              {{"id", request.request_id}, {"e", published.error().message()}});
    co_return;
  }
  log::info(kTarget, "published WorkRequest to gossipsub", {{"id", request.request_id}});
}

boost::asio::awaitable<void> on_pipeline_forward(EventContext& ctx, wire::PipelineForwardRequest request) {
  // This refers into the by-value parameter, which lives in the coroutine frame, so it stays valid
  // across every co_await below.
  network::ForwardPassActivation& packet = request.packet;
  const std::string model_id = request.model_id.value_or(ctx.state.model_id);
  const uint64_t fan_out = forward_fan_out(ctx.state.race_pool_size);
  std::vector<std::string> hosts;
  {
    auto directory = co_await ctx.state.layer_hosts->lock();
    // Pruning under the same lock as the lookup keeps an expired host from being picked.
    directory->prune_expired(now_ms());
    hosts = directory->next_layer_hosts(model_id, request.current_layer, fan_out);
  }
  if (hosts.empty()) {
    log::warn(kTarget, "pipeline dispatch skipped; no next-layer peers found",
              {{"request_id", packet.request_id},
               {"step_id", packet.step_id},
               {"model_id", model_id},
               {"current_layer", request.current_layer}});
    co_return;
  }
  bool long_context = co_await is_long_context(ctx, packet.request_id);
  if (long_context) {
    log::info(kTarget, "long context RAG prompt detected; bypassing peer mesh and triggering centralized fallback",
              {{"request_id", packet.request_id}, {"step_id", packet.step_id}});
    start_centralized_fallback(ctx.runtime, ctx.state, packet.request_id);
    co_return;
  }
  {
    // The race opens before the first copy is published, so an early answer finds its entry. One
    // clock reading serves as both start and base of the deadline, so the two differ by exactly
    // race_timeout_ms.
    u128 dispatched = now_ms();
    auto pool = co_await ctx.state.race_pool->lock();
    pool->start_race(wire::RaceKey{packet.request_id, packet.step_id}, packet.shape, packet.format, hosts,
                     dispatched, dispatched + ctx.state.race_timeout_ms);
  }
  for (const std::string& host : hosts) {
    // Each host gets a copy that names it as the target and lists all chosen hosts as the pool;
    // the packet itself stays unmodified for the next round.
    network::ForwardPassActivation copy = packet;
    copy.target_peer_id = host;
    copy.target_peer_pool = hosts;
    // A timestamp from the request is kept in every copy. Without one, each copy is stamped
    // separately, so the values may differ slightly.
    if (!copy.created_at_ms) copy.created_at_ms = now_ms();
    // A copy that cannot go out leaves the race open for the others.
    (void)ctx.network.publish(kForwardPassTopic, forward_packet_json(std::move(copy)));
  }
}

boost::asio::awaitable<void> on_browser_forward_result(EventContext& ctx, network::ForwardPassActivation activation) {
  (void)ctx.network.publish(kForwardResultTopic, forward_packet_json(std::move(activation)));
  // Nothing is awaited here; this statement is what makes the function a coroutine.
  co_return;
}

}  // namespace kovra::events
