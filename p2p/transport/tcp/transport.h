#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "p2p/core/async_stream.h"
#include "p2p/core/multiaddr.h"
#include "p2p/core/transport.h"
#include "p2p/transport/tcp/address.h"
#include "p2p/transport/tcp/port_reuse.h"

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

// Opens a listening socket on an IP endpoint (the configured backlog, and
// SO_REUSEADDR and SO_REUSEPORT on so that dials can leave from its port).
// A port another socket listens on is refused ("Address already in use")
// all the same. Host names are refused: a listener needs an address.
Result<asio::ip::tcp::acceptor> bind_listener(asio::any_io_executor ex, const TcpTarget& target,
                                              const TcpConfig& config);

// Applies the per-socket settings to a new connection.
void configure_socket(asio::ip::tcp::socket& s, const TcpConfig& config);

// Connects to target, resolving a host name through the system resolver
// and trying each address it gives in turn. With reuse, a connection
// leaves from the listen endpoint reuse picks for its address; when that
// port cannot carry it (a connection between the same two endpoints is up
// or lingers in TIME_WAIT, or the bound address cannot reach the remote),
// it leaves from an ephemeral port instead.
asio::awaitable<Result<asio::ip::tcp::socket>> connect(asio::any_io_executor ex, const TcpTarget& target,
                                                       const TcpConfig& config, const PortReuse* reuse = nullptr);

// Dials plain TCP addresses (/ip4, /ip6 or /dns* then /tcp); WebSocket
// addresses are left to the WebSocket transport. Dials leave from the
// listen ports in reuse, which the listening side fills in.
class TcpTransport : public Transport {
 public:
  TcpTransport(asio::any_io_executor ex, TcpConfig config, std::shared_ptr<const PortReuse> reuse = nullptr)
      : ex_(std::move(ex)), config_(config), reuse_(std::move(reuse)) {}

  std::string_view name() const override { return "tcp"; }
  bool can_dial(const Multiaddr& address) const override;
  // TCP has no handshake of its own: connecting is left to the system's
  // time-outs, and the deadline applies to what the swarm runs on top.
  asio::awaitable<Result<std::unique_ptr<AsyncStream>>> dial(
      const Multiaddr& address, std::chrono::steady_clock::time_point deadline) override;

 private:
  asio::any_io_executor ex_;
  TcpConfig config_;
  std::shared_ptr<const PortReuse> reuse_;
};

}  // namespace kovra::p2p::tcp
