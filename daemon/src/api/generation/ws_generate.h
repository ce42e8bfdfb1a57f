#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "api/app_state.h"
#include "api/http/request.h"
#include "api/http/websocket.h"

// GET "/ws/generate": one generation per connection, scout tokens first,
// local generation when none came.
namespace kovra::inference {

struct WsGenerateTimings {
  // How long scout answers are forwarded before local generation.
  std::chrono::steady_clock::duration scout_wait = std::chrono::seconds(30);
  // Pause between looks at the work results when nothing is there.
  std::chrono::steady_clock::duration poll = std::chrono::milliseconds(50);
  // An event the client does not take within this ends the session and
  // closes its connection, as a streamed chat's write time-out does: a
  // client that asks and never reads keeps neither its slot nor its answer.
  std::chrono::steady_clock::duration write_timeout = std::chrono::seconds(30);
};

// Accepts the upgrade and runs the session on the connection's task.
boost::asio::awaitable<api::http::Reply> ws_generate_handler(api::AppState state, api::http::Request& request,
                                                             WsGenerateTimings timings = {});

// One request read from the first text message; events back as text
// messages with sorted keys: {"token":..} per token, then {"event":"done"};
// a refused request {"error":..,"event":"done"}; an unreadable one
// {"error":"invalid request: .."}. The connection is dropped at the end,
// without a close frame.
boost::asio::awaitable<void> ws_generate_session(api::http::WebSocket socket, api::AppState state,
                                                 WsGenerateTimings timings = {});

}  // namespace kovra::inference
