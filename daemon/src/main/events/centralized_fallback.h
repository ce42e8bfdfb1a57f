#pragma once

#include <string>

#include "api/app_state.h"

namespace kovra::events {

// Starts, detached, the central fallback task for a long-context pipeline
// request; the task leaves its answer in AppState::work_results.
//
// The task itself comes with the gateway's fallback client; until it is
// there this logs WARN "centralized fallback task not built yet" and
// starts nothing.
void start_centralized_fallback(const api::AppState& state, std::string request_id);

}  // namespace kovra::events
