#pragma once

#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "api/app_state.h"

namespace kovra::events {

// Starts, detached on `executor`, the central fallback task for a
// long-context pipeline request; the task leaves its answer (or the failure
// text) in AppState::work_results for GET "/pop-result". The event loop
// does not wait for the central service.
void start_centralized_fallback(const boost::asio::any_io_executor& executor, const api::AppState& state,
                                std::string request_id);

}  // namespace kovra::events
