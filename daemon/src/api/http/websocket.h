#pragma once

#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "api/http/request.h"
#include "core/error.h"

namespace kovra::api::http {

using WebSocket = beast::websocket::stream<beast::tcp_stream>;

// The plain-text refusal for a request that cannot be upgraded (not GET,
// no "Connection: upgrade", no "Upgrade: websocket", version not 13, no
// key, an Origin the server's origin list does not hold); none when the
// upgrade can go ahead.
std::optional<Response> websocket_refusal(const Request& request);

// Answers 101 (with the CORS headers) and moves the connection into a
// WebSocket; the handler then owns it and answers Reply::taken_over().
// Call only when websocket_refusal() gave none.
asio::awaitable<Result<WebSocket>> accept_websocket(Request& request);

}  // namespace kovra::api::http
