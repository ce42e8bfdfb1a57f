#pragma once

#include <deque>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "api/app_state.h"

namespace kovra::inference {

// What the pipeline fallback task reaches of the shared state.
struct FallbackTaskHandles {
  runtime::Shared<api::FallbackRequestMap> fallback_requests;
  std::shared_ptr<const gateway::FallbackConfig> fallback_config;
  std::shared_ptr<metrics::MetricsCounters> metrics;
  runtime::Shared<api::WorkResultQueue> work_results;

  static FallbackTaskHandles of(const api::AppState& state);
};

// The task the event loop starts (detached) for a long pipeline request:
// looks `request_id` up in fallback_requests (ending silently when it is
// not there; the entry stays), counts one fallback_invocations_total, asks
// the central service, and appends a WorkResponse from peer
// "centralized-fallback" with the answer (or "Fallback inference failed")
// as its one draft token to work_results, for GET "/pop-result". Logs INFO
// "Centralized fallback returned response" or ERROR "Centralized fallback
// failed: <error>", each with the field request_id.
boost::asio::awaitable<void> run_centralized_fallback(std::string request_id, FallbackTaskHandles handles);

}  // namespace kovra::inference
