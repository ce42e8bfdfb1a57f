#include "api/http/websocket.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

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
beast::websocket::stream_base::timeout idle_timeout_option(std::optional<std::chrono::steady_clock::duration> idle) {
  beast::websocket::stream_base::timeout t{};
  t.handshake_timeout = std::chrono::seconds(10);
  t.idle_timeout = idle ? std::chrono::duration_cast<std::chrono::nanoseconds>(*idle)
                        : beast::websocket::stream_base::none();
  t.keep_alive_pings = false;
  return t;
}

}  // namespace

void end_idle_timeout(WebSocket& ws) { ws.set_option(idle_timeout_option(std::nullopt)); }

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
  return std::nullopt;
}

asio::awaitable<Result<WebSocket>> accept_websocket(Request& request) {
  Connection& conn = *request.connection;
  WebSocket ws(std::move(conn.stream()));
  std::string origin(request.header("origin"));
  const CorsPolicy& cors = conn.cors();
  ws.set_option(beast::websocket::stream_base::decorator([&cors, origin](beast::websocket::response_type& res) {
    Response cors_only(bhttp::status::ok, 11);
    cors.decorate(origin, cors_only);
    for (const auto& field : cors_only) res.set(field.name_string(), field.value());
  }));
  ws.set_option(idle_timeout_option(conn.limits().websocket_idle_timeout));
  auto [ec] = co_await ws.async_accept(request.message, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Error(ec.message());
  co_return std::move(ws);
}

}  // namespace kovra::api::http
