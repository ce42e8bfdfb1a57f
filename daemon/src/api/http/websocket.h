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
// key); none when the upgrade can go ahead.
std::optional<Response> websocket_refusal(const Request& request);

// Answers 101 (with the CORS headers) and moves the connection into a
// WebSocket; the handler then owns it and answers Reply::taken_over().
// Call only when websocket_refusal() gave none. The socket closes itself
// when a read waits longer than the server's WebSocket idle limit (the
// pending read then fails).
asio::awaitable<Result<WebSocket>> accept_websocket(Request& request);

// Lifts the idle limit, for a session in which the server no longer reads
// and ends the session itself: the limit counts from the start of the last
// read, so it would otherwise cut a long answer short.
void end_idle_timeout(WebSocket& ws);

}  // namespace kovra::api::http
