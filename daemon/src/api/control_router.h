#pragma once

#include <cstdint>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "api/app_state.h"
#include "api/http/cors.h"
#include "api/http/router.h"

namespace kovra::api {

// The control API's route table. The router keeps one copy of `state` for
// its lifetime and hands every handler a reference to it. With
// loopback_only, every route first refuses a request whose Host is not a loopback name or address (403):
// a web page that rebinds its own name to 127.0.0.1 then reaches nothing.
http::Router build_control_router(const AppState& state, bool loopback_only = false);

// The control-plane server task: logs "control-plane HTTP server
// starting", listens on `bind_address`:`control_port` (127.0.0.1 unless
// the operator asks for a public API) and serves until the process ends.
// On a loopback address only local Host names are served.
// A failed bind writes "failed to bind control-plane port: <error>" to
// standard error and returns; the rest of the node keeps running.
boost::asio::awaitable<void> run_control_plane_server(AppState state, boost::asio::ip::address bind_address,
                                                      uint16_t control_port,
                                                      http::CorsPolicy cors = http::CorsPolicy::from_environment());

}  // namespace kovra::api
