/*
 * Exercises a node's UDP ports over IPv4 loopback with two loops that leave handshakes unfinished
 * and one dialler that completes a QUIC handshake and times it. The QUIC clients share UdpSocket,
 * whose non-blocking descriptor lets a single thread send and collect replies, and now_ns, the
 * clock reading handed to their QUIC calls. Each run works on its caller's thread until stop is
 * set and publishes its counts through atomics, so another thread can read them meanwhile.
 */
#include "udp_floods.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "p2p/core/keys.h"
#include "p2p/testing/stun_flood.h"
#include "p2p/transport/quic/connection.h"
#include "p2p/transport/quic/test_initials.h"

namespace kovra::bench {
namespace {

namespace quic = p2p::quic;
using Clock = std::chrono::steady_clock;
using udp = boost::asio::ip::udp;

// Expiry times are compared with this value in time_quic_dial, so the connection must be driven
// from this one clock throughout.
quic::Timestamp now_ns() {
  return static_cast<quic::Timestamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

// A non-blocking UDP socket bound to address:0, closed on destruction.
class UdpSocket {
 public:
  explicit UdpSocket(const std::string& address) : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    // The port in `a` is still zero, so the kernel picks a free one. A failed bind ends as fd_ =
    // -1, just like a failed socket call, so ok() covers both.
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~UdpSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor twice; with no move either, the flood keeps its sockets
  // behind unique_ptr.
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  bool ok() const { return fd_ >= 0; }
  udp::endpoint local() const {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    // The port is known only after bind, so it is read back from the kernel.
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    return {boost::asio::ip::address_v4(ntohl(a.sin_addr.s_addr)), ntohs(a.sin_port)};
  }
  void send_to(p2p::ByteView datagram, const udp::endpoint& to) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(to.port());
    // to_v4() throws on an IPv6 address, so the target must be IPv4, as node_at's results are.
    a.sin_addr.s_addr = htonl(to.address().to_v4().to_uint());
    ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // Reads what is there without waiting; the datagrams read.
  std::uint64_t drain() const {
    std::uint64_t n = 0;
    std::uint8_t buf[2048];
    while (::recv(fd_, buf, sizeof buf, 0) > 0) ++n;
    return n;
  }
  // Waits up to timeout for one datagram; its bytes, or nothing.
  std::optional<p2p::Bytes> receive(std::chrono::milliseconds timeout) const {
    pollfd p{fd_, POLLIN, 0};
    // The descriptor never blocks, so poll supplies the wait; a timeout of 0 just checks and
    // returns.
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    p2p::Bytes buf(2048);
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n <= 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }

 private:
  int fd_;
};

std::shared_ptr<quic::TlsContext> client_tls() {
  auto tls = quic::TlsContext::create(p2p::Ed25519Keypair::generate());
  return tls.ok() ? *tls : nullptr;
}

udp::endpoint node_at(std::uint16_t port) { return {boost::asio::ip::address_v4::loopback(), port}; }

}  // namespace

void QuicInitialFlood::run(const std::atomic<bool>& stop) {
  auto tls = client_tls();
  if (!tls) return;
  std::vector<std::unique_ptr<UdpSocket>> sockets;
  for (int i = 0; i < ports_; ++i) {
    auto s = std::make_unique<UdpSocket>(address_);
    if (s->ok()) sockets.push_back(std::move(s));
  }
  if (sockets.empty()) return;
  const udp::endpoint node = node_at(node_port_);
  // The floor of 1 prevents a division by zero. At 200 per second the gap is 5,000,000 ns.
  const auto gap = std::chrono::nanoseconds(1'000'000'000LL / std::max(1, per_second_));
  auto next = Clock::now();
  for (std::size_t i = 0; !stop; ++i) {
    const UdpSocket& s = *sockets[i % sockets.size()];
    s.send_to(quic::client_initial(tls, s.local(), node, now_ns()), node);
    ++sent;
    // Replies are collected once per pass over the sockets: with 4 of them, after i = 3, 7, 11 and
    // so on.
    if (i % sockets.size() == sockets.size() - 1) {
      for (const auto& each : sockets) answered += each->drain();
    }
    // Advancing a fixed schedule, not the current time, lets a late send be caught up by the next
    // ones.
    next += gap;
    std::this_thread::sleep_until(next);
  }
}

void StunSessionFlood::run(const std::atomic<bool>& stop) {
  boost::asio::io_context io;
  p2p::testing::StunFlood flood(io, address_, static_cast<std::size_t>(sessions_));
  const udp::endpoint node = node_at(node_port_);
  while (!stop) {
    const auto round = Clock::now();
    flood.send_round(node);
    sent += flood.size();
    // Whatever DTLS the node starts goes unanswered.
    while (!stop && Clock::now() < round + std::chrono::seconds(refresh_seconds_)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    answered = flood.answered();
  }
}

std::optional<double> time_quic_dial(const std::string& address, std::uint16_t node_port, int limit_ms) {
  // Built on the first call and shared by later ones, so key generation stays outside the timing.
  static const std::shared_ptr<quic::TlsContext> tls = client_tls();
  if (!tls) return std::nullopt;
  UdpSocket s(address);
  if (!s.ok()) return std::nullopt;
  const auto t0 = Clock::now();
  const auto give_up = t0 + std::chrono::milliseconds(limit_ms);
  auto conn = quic::Connection::connect(tls, s.local(), node_at(node_port), std::nullopt, now_ns());
  if (!conn.ok()) return std::nullopt;
  quic::Connection& c = **conn;
  const auto send = [&](p2p::ByteView datagram, const udp::endpoint& to) { s.send_to(datagram, to); };
  c.flush(now_ns(), send);
  while (!c.is_established() && !c.is_closed() && Clock::now() < give_up) {
    const quic::Timestamp expiry = c.expiry();
    const quic::Timestamp now = now_ns();
    // Rounded up so the wait does not end before the expiry: 3.4 ms left gives 3 + 1 = 4 ms. The
    // 50 ms cap brings the loop back to check give_up.
    const auto wait = std::chrono::milliseconds(expiry <= now ? 0 : std::min<quic::Timestamp>((expiry - now) / 1'000'000 + 1, 50));
    if (auto datagram = s.receive(wait)) {
      c.receive(*datagram, node_at(node_port), now_ns());
    } else if (c.expiry() <= now_ns()) {
      c.handle_timeout(now_ns());
    }
    c.flush(now_ns(), send);
  }
  if (!c.is_established()) return std::nullopt;
  // The close needs one more flush to reach the node.
  c.close();
  c.flush(now_ns(), send);
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

}  // namespace kovra::bench
