#include "api/http/websocket.h"

#include <algorithm>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "api/http/loopback_guard.h"
#include "api/http/server.h"

namespace kovra::api::http {
namespace {

bool header_has_token(const Request& request, bhttp::field field, std::string_view token) {
  for (auto item : bhttp::token_list(request.message[field])) {
    if (beast::iequals(item, token)) return true;
  }
  return false;
}

// Ten seconds for the 101 to go out and for the close handshake; the idle
// limit while the server waits for a message. No pings of ours: a client
// that keeps a session open must send something.
runtime::WebSocketBounds control_bounds(std::size_t max_message,
                                        std::optional<std::chrono::steady_clock::duration> idle) {
  runtime::WebSocketBounds bounds;
  bounds.max_message = max_message;
  bounds.handshake_timeout = std::chrono::seconds(10);
  bounds.idle_timeout = idle;
  bounds.keep_alive_pings = false;
  return bounds;
}

// A message's buffer doubles from one piece; each read fills only what the
// buffer has room for, so it never grows behind the budget's back.
constexpr std::size_t kMessagePiece = 4096;
constexpr std::string_view kBusyReason = "Too many request bodies in flight";

}  // namespace

void end_idle_timeout(WebSocket& ws) {
  runtime::apply_websocket_bounds(ws.stream(), control_bounds(ws.max_message(), std::nullopt));
}

asio::awaitable<Result<WebSocketMessage>> WebSocket::read_message() {
  WebSocketMessage message{std::make_unique<BodyReservation>(*bodies_, kMessagePiece, *memory_), beast::flat_buffer(max_message_)};
  beast::flat_buffer& buffer = message.data;
  do {
    // Grown only when full, so what it holds never depends on how the
    // bytes happened to arrive.
    if (buffer.size() == buffer.capacity()) {
      const std::size_t target = std::min(max_message_, std::max(2 * buffer.capacity(), kMessagePiece));
      if (target == buffer.capacity()) co_return Error("message too big");  // the library refuses it before this
      if (!message.share->grow(target - buffer.capacity())) {
        // Closing reads and drops what the client still sends, into the
        // library's own fixed buffer, until its Close or the handshake limit.
        beast::websocket::close_reason reason(beast::websocket::close_code::try_again_later, kBusyReason);
        co_await stream_.async_close(reason, asio::as_tuple(asio::use_awaitable));
        co_return Error(std::string(kBusyReason));
      }
      // Exactly `target`: twice what it holds, or the limit.
      buffer.reserve(target);
    }
    auto [ec, n] = co_await stream_.async_read_some(buffer, buffer.capacity() - buffer.size(),
                                                    asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Error(ec.message());
  } while (!stream_.is_message_done());
  message.text = stream_.got_text();
  co_return std::move(message);
}

std::optional<Response> websocket_refusal(const Request& request) {
  if (request.message.method() != bhttp::verb::get) {
    return text_response(bhttp::status::method_not_allowed, "Request method must be `GET`");
  }
  if (!header_has_token(request, bhttp::field::connection, "upgrade")) {
    return text_response(bhttp::status::bad_request, "Connection header did not include 'upgrade'");
  }
  if (!header_has_token(request, bhttp::field::upgrade, "websocket")) {
    return text_response(bhttp::status::bad_request, "`Upgrade` header did not include 'websocket'");
  }
  if (request.message[bhttp::field::sec_websocket_version] != "13") {
    return text_response(bhttp::status::bad_request, "`Sec-WebSocket-Version` header did not include '13'");
  }
  if (request.message[bhttp::field::sec_websocket_key].empty()) {
    return text_response(bhttp::status::bad_request, "`Sec-WebSocket-Key` header missing");
  }
  // CORS does not cover WebSocket: the browser opens it from any page, so
  // the server must apply the allowed-origin list itself.
  return websocket_origin_refusal(request);
}

asio::awaitable<Result<WebSocket>> accept_websocket(Request& request, std::size_t max_message) {
  Connection& conn = *request.connection;
  WebSocketStream ws(std::move(conn.stream()));
  std::string origin(request.header("origin"));
  const CorsPolicy& cors = conn.cors();
  ws.set_option(beast::websocket::stream_base::decorator([&cors, origin](beast::websocket::response_type& res) {
    Response cors_only(bhttp::status::ok, 11);
    cors.decorate(origin, cors_only);
    for (const auto& field : cors_only) res.set(field.name_string(), field.value());
  }));
  auto ec = co_await runtime::accept_bounded_websocket(
      ws, request.message, control_bounds(max_message, conn.limits().websocket_idle_timeout));
  if (ec) co_return Error(ec.message());
  co_return WebSocket(std::move(ws), conn.bodies(), conn.memory(), max_message);
}

}  // namespace kovra::api::http
