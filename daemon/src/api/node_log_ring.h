#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "api/app_state.h"
#include "api/http/request.h"

namespace kovra::api {

inline constexpr std::size_t kNodeLogCapacity = 200;

// Appends "<ms since the epoch> <text>" to the node log ring, dropping the
// oldest lines beyond 200. The time is read under the ring's lock, so the
// lines stand in the order their appends took it.
boost::asio::awaitable<void> push_node_log(const AppState& state, std::string text);

// GET "/node/logs": {"logs": [...oldest first], "ok": true}.
boost::asio::awaitable<http::Reply> node_logs_handler(const AppState& state, http::Request& request);

}  // namespace kovra::api
