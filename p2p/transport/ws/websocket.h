#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>

#include "p2p/core/async_stream.h"
#include "p2p/core/transport.h"
#include "p2p/transport/tcp/transport.h"

namespace kovra::p2p::ws {

// Opens the client side of a plain WebSocket (binary messages) over a
// connected socket. host goes into the Host header. A server that has not
// answered the upgrade by deadline gets its socket closed.
asio::awaitable<Result<std::unique_ptr<AsyncStream>>> client_handshake(
    asio::ip::tcp::socket socket, std::string host, std::size_t max_message,
    std::chrono::steady_clock::time_point deadline);

// Accepts the server side of a WebSocket over a socket a listener took. A
// client that has not sent its whole upgrade request by deadline gets its
// socket closed, so a silent or slow client holds a descriptor no longer.
asio::awaitable<Result<std::unique_ptr<AsyncStream>>> server_accept(
    asio::ip::tcp::socket socket, std::size_t max_message, std::chrono::steady_clock::time_point deadline);

// Dials /ip4|ip6|dns*/<host>/tcp/<port>/ws addresses: TCP, then the
// WebSocket upgrade under the dial's deadline.
class WsTransport : public Transport {
 public:
  WsTransport(asio::any_io_executor ex, tcp::TcpConfig config, std::size_t max_message)
      : ex_(std::move(ex)), config_(config), max_message_(max_message) {}

  std::string_view name() const override { return "ws"; }
  bool can_dial(const Multiaddr& address) const override;
  asio::awaitable<Result<std::unique_ptr<AsyncStream>>> dial(
      const Multiaddr& address, std::chrono::steady_clock::time_point deadline) override;

 private:
  asio::any_io_executor ex_;
  tcp::TcpConfig config_;
  std::size_t max_message_;
};

}  // namespace kovra::p2p::ws
