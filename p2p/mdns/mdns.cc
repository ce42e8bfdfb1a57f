/*
 * Runs Discovery over a real UDP multicast socket. create() prepares the socket, and the
 * constructor starts three coroutines that share the object: one receives and answers, one sends
 * queries, one waits for records to run out. What they learn goes into events_, which poll()
 * empties. The coroutines can outlast the object, so each holds its own reference to the alive
 * flag and checks it after every wait before touching a member.
 */
#include "p2p/mdns/mdns.h"

#include <openssl/rand.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/multicast.hpp>

namespace kovra::p2p::mdns {

namespace {

// Makes a co_await store its error in ec instead of throwing, which would end the loop.
auto with_ec(boost::system::error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

std::string random_peer_name() {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::uint8_t raw[32];
  RAND_bytes(raw, sizeof raw);
  std::string out;
  // sizeof counts the terminating zero, hence the 1 taken off: 36 characters, so byte 37 gives
  // "b". The 32 characters fit in one DNS label.
  for (std::uint8_t b : raw) out.push_back(kAlphabet[b % (sizeof kAlphabet - 1)]);
  return out;
}

Error socket_error(const char* what, const boost::system::error_code& ec) {
  return Error(std::string("mDNS socket: ") + what + ": " + ec.message());
}

}  // namespace

Result<std::unique_ptr<Mdns>> Mdns::create(asio::any_io_executor ex, Signal& waker, PeerId local,
                                           ListenAddresses listen_addresses, Config config) {
  namespace ip = asio::ip;
  boost::system::error_code ec;
  ip::udp::socket socket(ex);
  socket.open(ip::udp::v4(), ec);
  if (ec) return socket_error("open", ec);
  // Other mDNS responders on the host share the port.
  socket.set_option(ip::udp::socket::reuse_address(true), ec);
  if (ec) return socket_error("SO_REUSEADDR", ec);
  int one = 1;
  // Both sharing options must be set before bind(), which would otherwise fail while another
  // responder holds the port.
  if (setsockopt(socket.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
    return Error("mDNS socket: SO_REUSEPORT failed");
  }
  socket.bind(ip::udp::endpoint(ip::address_v4::any(), kPort), ec);
  if (ec) return socket_error("bind", ec);
  const auto group = ip::make_address_v4(std::string(kGroup));
  socket.set_option(ip::multicast::join_group(group), ec);
  if (ec) return socket_error("join group", ec);
  socket.set_option(ip::multicast::hops(255), ec);
  if (ec) return socket_error("multicast hops", ec);
  // Lets other nodes on this host hear us. It also brings our own datagrams back, which Discovery
  // has to ignore.
  socket.set_option(ip::multicast::enable_loopback(true), ec);
  if (ec) return socket_error("multicast loopback", ec);
  // The constructor is private, so std::make_unique cannot call it.
  return std::unique_ptr<Mdns>(
      new Mdns(std::move(socket), waker, std::move(local), std::move(listen_addresses), config));
}

Mdns::Mdns(asio::ip::udp::socket socket, Signal& waker, PeerId local, ListenAddresses listen_addresses, Config config)
    : socket_(std::move(socket)),
      group_(asio::ip::make_address_v4(std::string(kGroup)), kPort),
      config_(config),
      listen_addresses_(std::move(listen_addresses)),
      discovery_(std::move(local), random_peer_name(), config),
      events_(waker),
      expiry_timer_(socket_.get_executor()),
      epoch_(std::chrono::steady_clock::now()),
      alive_(std::make_shared<bool>(true)) {
  const auto ex = socket_.get_executor();
  asio::co_spawn(ex, receive_loop(alive_), asio::detached);
  asio::co_spawn(ex, query_loop(alive_), asio::detached);
  asio::co_spawn(ex, expiry_loop(alive_), asio::detached);
}

// The flag goes down first: closing the socket and cancelling the timer only queue the loops'
// wake-ups, which run after the members are gone. The flag is a plain bool, so destruction must
// not run concurrently with the loops.
Mdns::~Mdns() {
  *alive_ = false;
  boost::system::error_code ec;
  socket_.close(ec);
  expiry_timer_.cancel();
}

// Milliseconds since construction, the time base of every Instant given to Discovery;
// expiry_loop() adds epoch_ to get back to clock time.
Instant Mdns::now() const {
  return std::chrono::duration_cast<Instant>(std::chrono::steady_clock::now() - epoch_);
}

std::vector<Multiaddr> Mdns::addresses_of_peer(const PeerId& peer) const { return discovery_.addresses_of(peer); }

// The handler's copy of buf keeps the bytes alive until the send completes, and it captures no
// member, so it may run after destruction.
void Mdns::send(Bytes datagram) {
  auto buf = std::make_shared<Bytes>(std::move(datagram));
  // A datagram that cannot go out is lost like any other; the next query
  // or answer tries again.
  socket_.async_send_to(asio::buffer(*buf), group_, [buf](const boost::system::error_code&, std::size_t) {});
}

asio::awaitable<void> Mdns::receive_loop(std::shared_ptr<bool> alive) {
  if (!*alive) co_return;
  std::vector<std::uint8_t> buf(9000);
  for (;;) {
    asio::ip::udp::endpoint from;
    boost::system::error_code ec;
    const std::size_t n = co_await socket_.async_receive_from(asio::buffer(buf), from, with_ec(ec));
    if (!*alive) co_return;
    // A cancelled or closed socket ends the loop; other errors cost only this one receive.
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
    if (ec) continue;
    auto outcome = discovery_.on_datagram(ByteView(buf.data(), n), listen_addresses_(), now());
    if (outcome.answer) send(std::move(*outcome.answer));
    if (!outcome.discovered.empty()) {
      events_.push(events::Discovered{std::move(outcome.discovered)});
      // The cancel wakes expiry_loop(), which arms the timer again from next_expiry().
      expiry_timer_.cancel();  // the next expiry may be sooner now
    }
  }
}

asio::awaitable<void> Mdns::query_loop(std::shared_ptr<bool> alive) {
  if (!*alive) co_return;
  asio::steady_timer timer(socket_.get_executor());
  for (;;) {
    send(discovery_.query());
    timer.expires_after(config_.query_interval);
    boost::system::error_code ec;
    co_await timer.async_wait(with_ec(ec));
    // Nothing cancels this local timer, so after destruction the coroutine lingers for up to one
    // query interval before it ends here.
    if (!*alive) co_return;
  }
}

asio::awaitable<void> Mdns::expiry_loop(std::shared_ptr<bool> alive) {
  if (!*alive) co_return;
  for (;;) {
    const auto next = discovery_.next_expiry();
    if (next) {
      expiry_timer_.expires_at(epoch_ + *next);
    } else {
      // With no records the loop sleeps until the timer is cancelled.
      expiry_timer_.expires_at(asio::steady_timer::time_point::max());
    }
    boost::system::error_code ec;
    co_await expiry_timer_.async_wait(with_ec(ec));
    if (!*alive) co_return;
    // ec is not examined, as a timeout and a cancel need the same step: take out what has run out,
    // perhaps nothing, and arm again.
    auto gone = discovery_.expire(now());
    if (!gone.empty()) events_.push(events::Expired{std::move(gone)});
  }
}

}  // namespace kovra::p2p::mdns
