/*
 * Carries a byte stream over WebSocket messages. Dialling connects TCP and hands the socket to
 * client_handshake, while server_accept takes a socket that is already connected. Both configure
 * the stream before the upgrade, run the upgrade under a deadline, and move the stream into a
 * WsStream only on success, so callers never hold a half-upgraded connection. The deadline covers
 * the upgrade alone and does not limit later reads or writes.
 */
#include "p2p/transport/ws/websocket.h"

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

#include "p2p/core/deadline.h"

namespace kovra::p2p::ws {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Socket = asio::ip::tcp::socket;

// Failures land in ec instead of being thrown, so ec must outlive the co_await and be checked
// after it.
auto with_ec(boost::system::error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

// Bytes travel as binary messages; message boundaries mean nothing to
// the protocols above, so reads run across them.
class WsStream : public AsyncStream {
 public:
  WsStream(websocket::stream<Socket> ws) : ws_(std::move(ws)) {}

  asio::awaitable<Status> write_all(ByteView data) override {
    boost::system::error_code ec;
    // The buffer only refers to data, so the caller keeps the bytes alive until the write
    // completes.
    co_await ws_.async_write(asio::buffer(data.data(), data.size()), with_ec(ec));
    if (ec) co_return Error("websocket write: " + ec.message());
    co_return ok_status();
  }

  asio::awaitable<Status> close_write() override {
    // A WebSocket cannot half-close; closing is the whole connection.
    boost::system::error_code ec;
    co_await ws_.async_close(websocket::close_code::normal, with_ec(ec));
    // ec is dropped: a closing handshake that fails still counts as closed.
    co_return ok_status();
  }

  void reset() override {
    boost::system::error_code ec;
    // Skips the closing handshake; a read or write still pending ends with an error.
    beast::get_lowest_layer(ws_).close(ec);
  }

 protected:
  asio::awaitable<Result<std::size_t>> do_read_some(std::span<std::uint8_t> buf) override {
    for (;;) {
      boost::system::error_code ec;
      const std::size_t n = co_await ws_.async_read_some(asio::buffer(buf.data(), buf.size()), with_ec(ec));
      // closed means a close frame arrived, eof that TCP ended without one; both are reported as
      // end of stream.
      if (ec == websocket::error::closed || ec == asio::error::eof) co_return std::size_t{0};
      if (ec) co_return Error("websocket read: " + ec.message());
      // An empty message gives n == 0 without an error; returning that would look like end of
      // stream, so read again.
      if (n > 0) co_return n;
    }
  }

 private:
  websocket::stream<Socket> ws_;
};

void configure(websocket::stream<Socket>& ws, std::size_t max_message) {
  ws.binary(true);
  // Limits incoming messages only; a larger one fails the read.
  ws.read_message_max(max_message);
  // Each write_all leaves as one frame, whatever its size.
  ws.auto_fragment(false);
}

}  // namespace

// Closes the socket under ws when the deadline passes first, which ends
// the pending handshake with an error.
Deadline handshake_limit(websocket::stream<Socket>& ws, std::chrono::steady_clock::time_point deadline) {
  return Deadline(ws.get_executor(), deadline, [&ws] {
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws).close(ignored);
  });
}

asio::awaitable<Result<std::unique_ptr<AsyncStream>>> client_handshake(Socket socket, std::string host,
                                                                       std::size_t max_message,
                                                                       std::chrono::steady_clock::time_point deadline) {
  websocket::stream<Socket> ws(std::move(socket));
  configure(ws, max_message);
  boost::system::error_code ec;
  {
    // The inner block ends limit before ws is moved from, because its callback holds a reference
    // to ws.
    Deadline limit = handshake_limit(ws, deadline);
    co_await ws.async_handshake(host, "/", with_ec(ec));
  }
  if (ec) co_return Error("websocket handshake: " + ec.message());
  co_return std::unique_ptr<AsyncStream>(std::make_unique<WsStream>(std::move(ws)));
}

asio::awaitable<Result<std::unique_ptr<AsyncStream>>> server_accept(Socket socket, std::size_t max_message,
                                                                    std::chrono::steady_clock::time_point deadline) {
  websocket::stream<Socket> ws(std::move(socket));
  configure(ws, max_message);
  boost::system::error_code ec;
  {
    Deadline limit = handshake_limit(ws, deadline);
    co_await ws.async_accept(with_ec(ec));
  }
  if (ec) co_return Error("websocket accept: " + ec.message());
  co_return std::unique_ptr<AsyncStream>(std::make_unique<WsStream>(std::move(ws)));
}

bool WsTransport::can_dial(const Multiaddr& address) const {
  auto target = tcp::tcp_target(address);
  return target.ok() && target->websocket;
}

asio::awaitable<Result<std::unique_ptr<AsyncStream>>> WsTransport::dial(const Multiaddr& address,
                                                                        std::chrono::steady_clock::time_point deadline) {
  auto target = tcp::tcp_target(address);
  if (!target.ok() || !target->websocket) co_return Error("not a WebSocket address: " + address.to_string());
  auto socket = co_await tcp::connect(ex_, *target, config_);
  if (!socket.ok()) co_return socket.error();
  // Host node with port 4001 becomes node:4001; the port is always included.
  const std::string host = target->host + ":" + std::to_string(target->port);
  co_return co_await client_handshake(std::move(socket).value(), host, max_message_, deadline);
}

}  // namespace kovra::p2p::ws
