#pragma once

#include <boost/asio/awaitable.hpp>

#include "api/app_state.h"
#include "api/http/request.h"

// The control-API handlers of generation: chat completions, the generation
// WebSocket, the draft routes and the work-broadcast routes. Each answers
// status 200 with its JSON object once the body was read.
namespace kovra::inference {

using api::AppState;
using api::http::Reply;
using api::http::Request;

boost::asio::awaitable<Reply> chat_completions_route(const AppState& state, Request& request);
boost::asio::awaitable<Reply> ws_generate_route(const AppState& state, Request& request);
// POST "/submit-draft" and "/v1/scout/draft": a DraftResultSubmission.
boost::asio::awaitable<Reply> submit_draft_route(const AppState& state, Request& request);
// POST "/signed/submit-draft": its envelope and nonce checked first.
boost::asio::awaitable<Reply> signed_submit_draft_route(const AppState& state, Request& request);
// POST "/broadcast-work": a WorkRequest.
boost::asio::awaitable<Reply> broadcast_work_route(const AppState& state, Request& request);
// POST "/signed/broadcast-work": its envelope and nonce checked first.
boost::asio::awaitable<Reply> signed_broadcast_work_route(const AppState& state, Request& request);

}  // namespace kovra::inference
