#include "api/generation/work_broadcast.h"

#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/participation.h"
#include "api/reputation_updates.h"
#include "api/text_bounds.h"
#include "core/clock.h"
#include "core/log.h"
#include "gateway/fallback.h"
#include "inference/engine_turns.h"
#include "inference/work_validation.h"
#include "runtime/span_executor.h"
#include "runtime/wakeup.h"

namespace kovra::inference {
namespace {

constexpr const char* kBroadcastLogTarget = "kovra_daemon";

json::JsonValue refused(std::string detail) {
  return json::json_object({{"detail", std::move(detail)}, {"ok", false}});
}

// Where the count of one prompt goes back to its request. Set before the
// count is asked for, and resumed once.
struct TokenCount {
  std::optional<runtime::Wakeup<uint64_t>> waiting;

  void done(uint64_t n) { std::exchange(waiting, std::nullopt)->resume(n); }
};

uint64_t tokens_in(std::optional<KovraEngine>& engine, EngineTurns& turns, const std::string& prompt) {
  if (!engine) return 0;
  // The tokenization starts a fresh context: a generation between two of
  // its turns rebuilds its own.
  turns.context_used_elsewhere();
  auto ids = engine->tokenize(prompt, kWorkTokenCountLimit);
  if (!ids.ok()) {
    log::warn(kBroadcastLogTarget, "work prompt tokenization failed; counted as 0 tokens", {{"error", ids.error().message()}});
    return 0;
  }
  return ids.value().size();
}

// Counted between two holders of the engine, by the one letting go (or at
// once when it is free): a count takes microseconds, and waiting for the
// engine lock in line behind a turn, then for this request's thread to
// come round, made the caller whose turn came next wait for that too.
boost::asio::awaitable<uint64_t> count_tokens(const api::AppState& state, const std::string& prompt) {
  auto counted = std::make_shared<TokenCount>();
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(uint64_t)>(
      [&](auto handler) {
        counted->waiting.emplace(std::move(handler));
        state.engine->apply([counted, turns = state.engine_turns, prompt](std::optional<KovraEngine>& engine) {
          counted->done(tokens_in(engine, *turns, prompt));
        });
      },
      boost::asio::use_awaitable);
}

boost::asio::awaitable<json::JsonValue> route_work_request(api::AppState state, wire::WorkRequest request);

}  // namespace

std::optional<std::string> caller_work_refusal(const wire::WorkRequest& request) {
  if (auto too_long = api::text_too_long({{"request_id", request.request_id, api::kMaxIdTextBytes}})) {
    return too_long;
  }
  return validate_work_request(request);
}

boost::asio::awaitable<void> keep_in_work_queue(const api::AppState& state, wire::WorkRequest request) {
  auto queue = co_await state.work_queue->lock();
  queue->push_back(std::move(request));
  while (queue->size() > kWorkQueueKept) queue->pop_front();
}

boost::asio::awaitable<json::JsonValue> process_work_request(api::AppState state, wire::WorkRequest request) {
  // Every line logged while routing (the fallback client's included) names
  // the work item it belongs to.
  log::Span span(log::Level::kInfo, kBroadcastLogTarget, "process_work_request", {{"id", request.request_id}});
  json::JsonValue answer =
      co_await runtime::in_span(std::move(span), route_work_request(std::move(state), std::move(request)));
  co_return answer;
}

namespace {

boost::asio::awaitable<json::JsonValue> route_work_request(api::AppState state, wire::WorkRequest request) {
  if (auto reason = caller_work_refusal(request)) {
    metrics::raise(state.metrics->task_failures_total);
    co_return refused(*reason);
  }
  if (Status allowed = api::check_participation(state); !allowed.ok()) {
    metrics::raise(state.metrics->task_failures_total);
    co_return refused(allowed.error().message());
  }
  const uint64_t token_count = co_await count_tokens(state, request.prompt_context);
  const uint64_t threshold = state.fallback_config->long_context_threshold;

  if (token_count > threshold) {
    log::info(kBroadcastLogTarget, "routing long prompt to centralized fallback",
              {{"token_count", token_count}, {"threshold", threshold}});
    gateway::FallbackRequest fallback{request.request_id, request.prompt_context, {}, token_count,
                                      request.min_tokens, now_ms()};
    Result<std::string> answer = co_await gateway::call_centralized_fallback(*state.fallback_config, fallback);
    if (!answer.ok()) co_return refused("fallback failed: " + answer.error().message());
    co_return json::json_object(
        {{"fallback", true}, {"ok", true}, {"reason", "LongContext"}, {"result", std::move(answer.value())}});
  }

  co_await keep_in_work_queue(state, request);
  state.alerts->apply([](metrics::AlertManager& alerts) {
    if (const metrics::Alert* raised = alerts.record_request()) api::log_alert_triggered(*raised);
  });

  auto sent = co_await state.work_tx.send(std::move(request));
  if (!sent.ok()) {
    metrics::raise(state.metrics->task_failures_total);
    co_return refused("channel error: " + std::string(sent.error_text()));
  }
  co_return json::json_object({{"detail", "queued for gossipsub publish"}, {"ok", true}});
}

}  // namespace

}  // namespace kovra::inference
