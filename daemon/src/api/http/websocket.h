#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "api/http/body_budget.h"
#include "api/http/request.h"
#include "core/error.h"
#include "runtime/websocket_bounds.h"

namespace kovra::api::http {

using WebSocketStream = beast::websocket::stream<beast::tcp_stream>;

// One whole message a client sent. Its bytes stay counted in the server's
// body budget until it is destroyed.
struct WebSocketMessage {
  std::unique_ptr<BodyReservation> share;  // declared first: given back after `data` is freed
  beast::flat_buffer data;
  bool text = false;

  std::string_view view() const {
    auto bytes = data.data();
    return {static_cast<const char*>(bytes.data()), bytes.size()};
  }
};

// An upgraded connection of the control server. Messages are read only
// through read_message(), which holds them to the socket's message limit
// and counts them in the body budget the server's request bodies share.
class WebSocket {
 public:
  WebSocket(WebSocketStream stream, BodyBudget& bodies, RequestMemory& memory, std::size_t max_message)
      : stream_(std::move(stream)), bodies_(&bodies), memory_(&memory), max_message_(max_message) {}
  WebSocket(WebSocket&&) = default;
  WebSocket& operator=(WebSocket&&) = default;

  // For writes and options; reading from it directly would bypass the
  // budget.
  WebSocketStream& stream() { return stream_; }
  std::size_t max_message() const { return max_message_; }

  // The next whole message. Each piece takes its share of the budget before
  // it is read (the first 4 KiB of a message are not counted, so small
  // messages are never refused); a message that would pass the budget
  // closes the socket with 1013 and "Too many request bodies in flight",
  // one past the limit with 1009. The error then, as on a closed or failed
  // connection, carries the library's text.
  asio::awaitable<Result<WebSocketMessage>> read_message();

 private:
  WebSocketStream stream_;
  BodyBudget* bodies_;
  RequestMemory* memory_;
  std::size_t max_message_;
};

// The plain-text refusal for a request that cannot be upgraded (not GET,
// no "Connection: upgrade", no "Upgrade: websocket", version not 13, no
// key, an Origin the server's origin list does not hold); none when the
// upgrade can go ahead.
std::optional<Response> websocket_refusal(const Request& request);

// Answers 101 (with the CORS headers) and moves the connection into a
// WebSocket; the handler then owns it and answers Reply::taken_over().
// Call only when websocket_refusal() gave none. `max_message` is the
// route's largest message: what it needs, not more. The socket closes
// itself when a read waits longer than the server's WebSocket idle limit
// (the pending read then fails).
asio::awaitable<Result<WebSocket>> accept_websocket(Request& request,
                                                    std::size_t max_message = runtime::kWebSocketMessageMax);

// Lifts the idle limit, for a session in which the server no longer reads
// and ends the session itself: the limit counts from the start of the last
// read, so it would otherwise cut a long answer short.
void end_idle_timeout(WebSocket& ws);

}  // namespace kovra::api::http
