#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace kovra::runtime {

// The largest message a WebSocket of ours reads unless its owner declares
// another. The library's own default (16 MiB) would let every connection
// hold that much of a stranger's bytes.
inline constexpr std::size_t kWebSocketMessageMax = 64 * 1024;

// What a WebSocket the node accepts is held to. A message longer than
// max_message is refused as soon as its frame header announces it: the
// socket is closed with 1009 ("message too big") and the payload is never
// read.
struct WebSocketBounds {
  std::size_t max_message = kWebSocketMessageMax;  // must not be 0 (0 is "no limit" to the library)
  // For the 101 to go out and, later, for the close handshake.
  std::chrono::steady_clock::duration handshake_timeout = std::chrono::seconds(10);
  // Without a byte from the peer for this long the socket is closed; none:
  // the peer may stay silent.
  std::optional<std::chrono::steady_clock::duration> idle_timeout;
  // With an idle limit: a ping at half of it, so that a live peer with
  // nothing to say answers and stays, and a dead one is found.
  bool keep_alive_pings = false;
};

template <class NextLayer>
void apply_websocket_bounds(boost::beast::websocket::stream<NextLayer>& ws, const WebSocketBounds& bounds) {
  namespace websocket = boost::beast::websocket;
  ws.read_message_max(bounds.max_message);
  websocket::stream_base::timeout t{};
  t.handshake_timeout = bounds.handshake_timeout;
  t.idle_timeout = bounds.idle_timeout ? std::chrono::duration_cast<std::chrono::nanoseconds>(*bounds.idle_timeout)
                                       : websocket::stream_base::none();
  t.keep_alive_pings = bounds.idle_timeout.has_value() && bounds.keep_alive_pings;
  ws.set_option(t);
}

// Answers the upgrade `request` on `ws` under `bounds`. Every WebSocket the
// node accepts goes through here, so none is left with the library's
// defaults; options set on `ws` before (a decorator) are kept.
template <class NextLayer, class Body, class Fields>
boost::asio::awaitable<boost::system::error_code> accept_bounded_websocket(
    boost::beast::websocket::stream<NextLayer>& ws, const boost::beast::http::request<Body, Fields>& request,
    const WebSocketBounds& bounds) {
  apply_websocket_bounds(ws, bounds);
  auto [ec] = co_await ws.async_accept(request, boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return ec;
}

}  // namespace kovra::runtime
