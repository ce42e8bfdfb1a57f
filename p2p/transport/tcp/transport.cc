/*
 * Opens TCP listeners and outgoing connections and wraps connected sockets as streams. A dial goes
 * from multiaddr to TcpTarget, then to one or more endpoints, which connect tries in turn, leaving
 * from a listener's port where PortReuse offers one and from an ephemeral port otherwise. Socket
 * failures travel as error codes, turned into Error values at the public functions. Listeners and
 * the dials that share their ports must set matching socket options before they bind.
 */
#include "p2p/transport/tcp/transport.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/write.hpp>
#include <optional>

namespace kovra::p2p::tcp {
namespace {

// Makes an awaited operation store its failure in ec instead of throwing. The caller's ec must
// outlive the await.
auto with_ec(boost::system::error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

using boost::system::errc::errc_t;

// Errors that say the port a dial was bound to cannot carry it, rather
// than that the remote cannot be reached: the four-tuple is taken, or the
// bound address has no route to the remote (a policy may refuse it).
bool port_unusable(const boost::system::error_code& ec) {
  // A refused or timed-out connection is not among these, so it counts as the remote's answer and
  // is not tried again from another port.
  return ec == errc_t::address_in_use || ec == errc_t::address_not_available || ec == errc_t::invalid_argument;
}

// Binds s to local as a listener's companion, so the bind succeeds beside
// the listener holding that port.
void bind_beside_listener(asio::ip::tcp::socket& s, const asio::ip::tcp::endpoint& local,
                          boost::system::error_code& ec) {
  // Each step runs only if the ones before it succeeded, so ec keeps the first failure. The
  // options come before bind because that is when the system decides whether the port may be
  // shared.
  s.open(local.protocol(), ec);
  if (!ec) s.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) s.set_option(reuse_port(true), ec);
  if (!ec && local.address().is_v6()) s.set_option(asio::ip::v6_only(true), ec);
  if (!ec) s.bind(local, ec);
}

// Fails when a socket listens on ep already. The listener carries
// SO_REUSEPORT, which would otherwise let it share such a port quietly.
boost::system::error_code check_not_listened_on(asio::any_io_executor ex, const asio::ip::tcp::endpoint& ep) {
  boost::system::error_code ec;
  // Port 0 asks for any free port, so there is no listener to collide with.
  if (ep.port() == 0) return ec;
  asio::ip::tcp::socket probe(ex);
  probe.open(ep.protocol(), ec);
  // The probe sets SO_REUSEADDR but not SO_REUSEPORT. On Linux its bind then fails beside a
  // listening socket, yet passes when just old connections in TIME_WAIT hold the port.
  if (!ec) probe.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec && ep.address().is_v6()) probe.set_option(asio::ip::v6_only(true), ec);
  if (!ec) probe.bind(ep, ec);
  boost::system::error_code ignored;
  // The probe has to let go of the port before the real listener binds it. Its close result goes
  // to a separate variable so that the outcome of the bind survives.
  probe.close(ignored);
  return ec;
}

// A connection to remote from local, or nothing when local cannot carry
// it (the caller dials from an ephemeral port then).
asio::awaitable<std::optional<boost::system::error_code>> connect_from(asio::ip::tcp::socket& s,
                                                                       const asio::ip::tcp::endpoint& local,
                                                                       const asio::ip::tcp::endpoint& remote) {
  boost::system::error_code ec;
  bind_beside_listener(s, local, ec);
  const bool bound = !ec;
  if (bound) co_await s.async_connect(remote, with_ec(ec));
  if (!bound || port_unusable(ec)) {
    boost::system::error_code ignored;
    // Closing drops the bound local address, so the caller's next async_connect opens a new socket
    // on an ephemeral port.
    s.close(ignored);
    co_return std::nullopt;
  }
  co_return ec;
}

}  // namespace

asio::awaitable<Result<std::size_t>> TcpStream::do_read_some(std::span<std::uint8_t> buf) {
  boost::system::error_code ec;
  const std::size_t n = co_await socket_.async_read_some(asio::buffer(buf.data(), buf.size()), with_ec(ec));
  // The peer's orderly end of stream is reported as a read of zero bytes, not as an error.
  if (ec == asio::error::eof) co_return std::size_t{0};
  if (ec) co_return Error("tcp read: " + ec.message());
  co_return n;
}

asio::awaitable<Status> TcpStream::write_all(ByteView data) {
  boost::system::error_code ec;
  // The composed operation repeats partial writes until all data is handed over. After an error,
  // part of the data may already have gone out.
  co_await asio::async_write(socket_, asio::buffer(data.data(), data.size()), with_ec(ec));
  if (ec) co_return Error("tcp write: " + ec.message());
  co_return ok_status();
}

asio::awaitable<Status> TcpStream::close_write() {
  boost::system::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  // The result is ok even when shutdown fails, for instance because the connection is already
  // gone.
  co_return ok_status();
}

void TcpStream::reset() {
  boost::system::error_code ec;
  // Closing cancels reads and writes still pending on the socket; they complete with
  // operation_aborted.
  socket_.close(ec);
}

void configure_socket(asio::ip::tcp::socket& s, const TcpConfig& config) {
  boost::system::error_code ec;
  // A failure here is ignored, since the connection works without the option.
  s.set_option(asio::ip::tcp::no_delay(config.nodelay), ec);
}

Result<asio::ip::tcp::acceptor> bind_listener(asio::any_io_executor ex, const TcpTarget& target,
                                              const TcpConfig& config) {
  if (target.is_name) return Error("cannot listen on a host name: " + target.host);
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(target.host, ec);
  if (ec) return Error("invalid listen address " + target.host);
  const asio::ip::tcp::endpoint ep(address, target.port);
  asio::ip::tcp::acceptor acceptor(ex);
  // This must run before the acceptor exists as a bound socket: with SO_REUSEPORT set, its own
  // bind could succeed on a port that is already being listened on.
  ec = check_not_listened_on(ex, ep);
  if (!ec) acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.set_option(reuse_port(true), ec);
  // Keeps an IPv6 listener off IPv4 traffic, so that a separate IPv4 listener can hold the same
  // port number.
  if (!ec && ep.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(config.backlog, ec);
  if (ec) {
    return Error("cannot listen on " + address.to_string() + ":" + std::to_string(target.port) + ": " +
                 ec.message());
  }
  return acceptor;
}

asio::awaitable<Result<asio::ip::tcp::socket>> connect(asio::any_io_executor ex, const TcpTarget& target,
                                                       const TcpConfig& config, const PortReuse* reuse) {
  boost::system::error_code ec;
  std::vector<asio::ip::tcp::endpoint> endpoints;
  if (target.is_name) {
    asio::ip::tcp::resolver resolver(ex);
    auto results = co_await resolver.async_resolve(target.host, std::to_string(target.port), with_ec(ec));
    if (ec) co_return Error("cannot resolve " + target.host + ": " + ec.message());
    for (const auto& r : results) {
      const auto ep = r.endpoint();
      // A dns4 or dns6 name keeps addresses of its own family; a plain dns name has kAny and keeps
      // both.
      if (target.family == TcpTarget::Family::kV4 && !ep.address().is_v4()) continue;
      if (target.family == TcpTarget::Family::kV6 && !ep.address().is_v6()) continue;
      endpoints.push_back(ep);
    }
    if (endpoints.empty()) co_return Error("no usable address for " + target.host);
  } else {
    const auto address = asio::ip::make_address(target.host, ec);
    if (ec) co_return Error("invalid address " + target.host);
    endpoints.emplace_back(address, target.port);
  }
  asio::ip::tcp::socket socket(ex);
  std::string last_error;
  for (const auto& ep : endpoints) {
    boost::system::error_code cec;
    // async_connect opens a closed socket with the protocol of its endpoint. A socket left open by
    // a failed IPv6 attempt could not be used for an IPv4 endpoint that follows.
    if (socket.is_open()) socket.close(cec);
    std::optional<boost::system::error_code> reused;
    if (auto local = reuse ? reuse->local_for(ep) : std::nullopt) reused = co_await connect_from(socket, *local, ep);
    // A value here is the final outcome for this endpoint, success or failure. An empty one means
    // that no listener fits or that its port could not carry the dial, so an ephemeral port is
    // used.
    if (reused) {
      cec = *reused;
    } else {
      co_await socket.async_connect(ep, with_ec(cec));
    }
    if (!cec) {
      configure_socket(socket, config);
      co_return std::move(socket);
    }
    last_error = cec.message();
  }
  // With several endpoints the message carries the reason for the last one tried.
  co_return Error("cannot connect to " + target.host + ":" + std::to_string(target.port) + ": " + last_error);
}

bool TcpTransport::can_dial(const Multiaddr& address) const {
  auto target = tcp_target(address);
  // A /ws address is valid for tcp_target but is turned down here, as this transport hands out the
  // plain byte stream.
  return target.ok() && !target->websocket;
}

asio::awaitable<Result<std::unique_ptr<AsyncStream>>> TcpTransport::dial(const Multiaddr& address,
                                                                         std::chrono::steady_clock::time_point) {
  auto target = tcp_target(address);
  if (!target.ok() || target->websocket) co_return Error("not a TCP address: " + address.to_string());
  auto socket = co_await connect(ex_, *target, config_, reuse_.get());
  if (!socket.ok()) co_return socket.error();
  // Ownership of the connected socket passes to the stream, and the stream's to the caller.
  co_return std::unique_ptr<AsyncStream>(std::make_unique<TcpStream>(std::move(socket).value()));
}

}  // namespace kovra::p2p::tcp
