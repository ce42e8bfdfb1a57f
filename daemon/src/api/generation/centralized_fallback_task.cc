/*
 * Runs one stored fallback request through the central service and queues the outcome as a work
 * result. Each of the two locks is held only for a short lookup or push, never during the remote
 * call.
 */
#include "api/generation/centralized_fallback_task.h"

#include "core/clock.h"
#include "core/log.h"
#include "gateway/fallback.h"

namespace kovra::inference {
namespace {
// As many as the scout drafts keep; one answer per fallback request, so
// honest use stays far below it.
constexpr size_t kFallbackResultsKept = 2048;
}  // namespace

FallbackTaskHandles FallbackTaskHandles::of(const api::AppState& state) {
  return FallbackTaskHandles{state.fallback_requests, state.fallback_config, state.metrics, state.work_results};
}

boost::asio::awaitable<void> run_centralized_fallback(std::string request_id, FallbackTaskHandles handles) {
  std::optional<gateway::FallbackRequest> request;
  {
    auto registry = co_await handles.fallback_requests->lock();
    // Copied out, so the lock can end with this block while the request stays usable.
    if (auto it = registry->find(request_id); it != registry->end()) request = it->second;
  }
  if (!request) co_return;
  // Counted before the call, so failed calls are included but unknown ids are not.
  metrics::raise(handles.metrics->fallback_invocations_total);
  Result<std::string> answer = co_await gateway::call_centralized_fallback(*handles.fallback_config, *request);
  std::string token;
  if (answer.ok()) {
    log::info("kovra_daemon", "Centralized fallback returned response", {{"request_id", request_id}});
    token = std::move(answer.value());
  } else {
    log::error("kovra_daemon", "Centralized fallback failed: " + answer.error().message(),
               {{"request_id", request_id}});
    token = "Fallback inference failed";
  }
  // A failure is queued in the same shape as an answer; only the token's text tells them apart.
  wire::WorkResponse outcome{request_id, "centralized-fallback", {std::move(token)}, 0.0f, now_ms()};
  auto results = co_await handles.work_results->lock();
  results->push(std::move(outcome), kFallbackResultsKept);
}

}  // namespace kovra::inference
