#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "p2p/core/async_stream.h"
#include "p2p/core/multiaddr.h"
#include "p2p/core/transport.h"
#include "p2p/transport/tcp/address.h"

namespace kovra::p2p::tcp {

// A connected TCP socket as an AsyncStream.
class TcpStream : public AsyncStream {
 public:
  explicit TcpStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

  asio::awaitable<Status> write_all(ByteView data) override;
  asio::awaitable<Status> close_write() override;
  void reset() override;

  asio::ip::tcp::socket& socket() { return socket_; }

 protected:
  asio::awaitable<Result<std::size_t>> do_read_some(std::span<std::uint8_t> buf) override;

 private:
  asio::ip::tcp::socket socket_;
};

struct TcpConfig {
  int backlog = 1024;
  bool nodelay = true;
};

// Opens a listening socket on an IP endpoint (reuse-address on, the
// configured backlog). Host names are refused: a listener needs an address.
Result<asio::ip::tcp::acceptor> bind_listener(asio::any_io_executor ex, const TcpTarget& target,
                                              const TcpConfig& config);

// Applies the per-socket settings to a new connection.
void configure_socket(asio::ip::tcp::socket& s, const TcpConfig& config);

// Connects to target, resolving a host name through the system resolver
// and trying each address it gives in turn.
asio::awaitable<Result<asio::ip::tcp::socket>> connect(asio::any_io_executor ex, const TcpTarget& target,
                                                       const TcpConfig& config);

// Dials plain TCP addresses (/ip4, /ip6 or /dns* then /tcp); WebSocket
// addresses are left to the WebSocket transport.
class TcpTransport : public Transport {
 public:
  TcpTransport(asio::any_io_executor ex, TcpConfig config) : ex_(std::move(ex)), config_(config) {}

  std::string_view name() const override { return "tcp"; }
  bool can_dial(const Multiaddr& address) const override;
  // TCP has no handshake of its own: connecting is left to the system's
  // time-outs, and the deadline applies to what the swarm runs on top.
  asio::awaitable<Result<std::unique_ptr<AsyncStream>>> dial(
      const Multiaddr& address, std::chrono::steady_clock::time_point deadline) override;

 private:
  asio::any_io_executor ex_;
  TcpConfig config_;
};

}  // namespace kovra::p2p::tcp
