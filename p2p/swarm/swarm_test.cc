#include "p2p/swarm/swarm.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>

#include "p2p/multistream/negotiate.h"
#include "p2p/swarm/upgrade.h"
#include "runtime/heap_trimmer.h"
#include "p2p/transport/tcp/transport.h"

namespace kovra::p2p {
namespace {

// Echoes every stream of "/test/echo" back to its sender.
class Echo : public Behaviour {
 public:
  explicit Echo(asio::any_io_executor ex) : ex_(ex) {}
  std::vector<std::string> inbound_protocols() const override { return {"/test/echo"}; }
  void on_inbound_stream(const ConnectionInfo&, const std::string&, std::shared_ptr<AsyncStream> s) override {
    ++streams;
    asio::co_spawn(ex_, [s]() -> asio::awaitable<void> {
      auto all = co_await read_to_end(*s, 1 << 24);
      if (all.ok()) {
        (void)co_await s->write_all(*all);
        (void)co_await s->close_write();
      }
    }, asio::detached);
  }
  int streams = 0;

 private:
  asio::any_io_executor ex_;
};

struct Node {
  explicit Node(asio::io_context& io, SwarmConfig config = {})
      : swarm(io.get_executor(), Ed25519Keypair::generate(), config), echo(io.get_executor()) {
    swarm.add_behaviour(echo);
  }
  std::vector<SwarmEvent> drain() {
    std::vector<SwarmEvent> out;
    while (auto e = swarm.poll_event()) out.push_back(std::move(*e));
    return out;
  }
  Swarm swarm;
  Echo echo;
};

template <typename T>
std::vector<T> of_kind(const std::vector<SwarmEvent>& events) {
  std::vector<T> out;
  for (const auto& e : events) {
    if (auto* x = std::get_if<T>(&e)) out.push_back(*x);
  }
  return out;
}

// Runs io until done() or the time limit.
template <typename F>
bool run_until(asio::io_context& io, F done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < end) io.run_for(std::chrono::milliseconds(10));
  return done();
}

Multiaddr listen_local(Node& n, const std::string& address = "/ip4/127.0.0.1/tcp/0") {
  auto id = n.swarm.listen(*Multiaddr::parse(address));
  EXPECT_TRUE(id.ok());
  auto events = of_kind<swarm_event::NewListenAddr>(n.drain());
  EXPECT_EQ(events.size(), 1u);
  return events.at(0).address;
}

class SwarmTest : public ::testing::TestWithParam<std::string> {};

TEST_P(SwarmTest, ConnectsAndCarriesStreams) {
  asio::io_context io;
  Node a(io), b(io);
  const Multiaddr addr = listen_local(b, GetParam());
  EXPECT_EQ(addr.components().back().protocol, Multiaddr::parse(GetParam())->components().back().protocol);
  Result<ConnectionId> dialled = a.swarm.dial(addr.with_peer_id(b.swarm.local_peer_id()));
  ASSERT_TRUE(dialled.ok());
  std::vector<SwarmEvent> ea, eb;
  ASSERT_TRUE(run_until(io, [&] {
    for (auto& e : a.drain()) ea.push_back(e);
    for (auto& e : b.drain()) eb.push_back(e);
    return !of_kind<swarm_event::ConnectionEstablished>(ea).empty() &&
           !of_kind<swarm_event::ConnectionEstablished>(eb).empty();
  }));
  const auto ca = of_kind<swarm_event::ConnectionEstablished>(ea)[0];
  const auto cb = of_kind<swarm_event::ConnectionEstablished>(eb)[0];
  EXPECT_EQ(ca.peer, b.swarm.local_peer_id());
  // The connection is known by the id its dial returned.
  EXPECT_EQ(ca.connection, *dialled);
  EXPECT_EQ(cb.peer, a.swarm.local_peer_id());
  EXPECT_TRUE(ca.endpoint.dialer);
  EXPECT_EQ(ca.endpoint.address, addr);
  EXPECT_FALSE(cb.endpoint.dialer);
  EXPECT_EQ(cb.endpoint.local_addr, addr);

  // 20 streams at once, each with 100 KB, echoed back intact.
  int done = 0;
  for (int i = 0; i < 20; ++i) {
    asio::co_spawn(io, [&, i]() -> asio::awaitable<void> {
      std::vector<std::string> protocols{"/test/other", "/test/echo"};
      auto s = co_await a.swarm.open_stream(b.swarm.local_peer_id(), protocols);
      EXPECT_TRUE(s.ok());
      if (!s.ok()) co_return;
      EXPECT_EQ(s->protocol, "/test/echo");
      Bytes payload(100000, static_cast<std::uint8_t>(i));
      EXPECT_TRUE((co_await s->stream->write_all(payload)).ok());
      (void)co_await s->stream->close_write();
      auto back = co_await read_to_end(*s->stream, 1 << 20);
      EXPECT_TRUE(back.ok());
      if (back.ok()) {
        EXPECT_EQ(*back, payload);
      }
      ++done;
    }, asio::detached);
  }
  ASSERT_TRUE(run_until(io, [&] { return done == 20; }));
  EXPECT_EQ(b.echo.streams, 20);

  // An unsupported protocol fails the stream, not the connection.
  bool refused = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    std::vector<std::string> protocols{"/test/nobody"};
    auto s = co_await a.swarm.open_stream(b.swarm.local_peer_id(), protocols);
    refused = !s.ok();
  }, asio::detached);
  ASSERT_TRUE(run_until(io, [&] { return refused; }));
  EXPECT_TRUE(a.swarm.is_connected(b.swarm.local_peer_id()));

  a.swarm.disconnect(b.swarm.local_peer_id());
  ASSERT_TRUE(run_until(io, [&] {
    for (auto& e : b.drain()) eb.push_back(e);
    return !of_kind<swarm_event::ConnectionClosed>(eb).empty();
  }));
  EXPECT_FALSE(b.swarm.is_connected(a.swarm.local_peer_id()));
}

INSTANTIATE_TEST_SUITE_P(Transports, SwarmTest,
                         ::testing::Values("/ip4/127.0.0.1/tcp/0", "/ip4/127.0.0.1/tcp/0/ws",
                                           "/ip4/127.0.0.1/udp/0/quic-v1"));

TEST(Swarm, WrongExpectedPeerFailsTheDial) {
  asio::io_context io;
  Node a(io), b(io);
  const Multiaddr addr = listen_local(b);
  const PeerId stranger = PeerId::from_public_key(Ed25519Keypair::generate().public_key());
  ASSERT_TRUE(a.swarm.dial(addr.with_peer_id(stranger)).ok());
  std::vector<SwarmEvent> ea;
  ASSERT_TRUE(run_until(io, [&] {
    for (auto& e : a.drain()) ea.push_back(e);
    return !of_kind<swarm_event::OutgoingConnectionError>(ea).empty();
  }));
  EXPECT_TRUE(of_kind<swarm_event::ConnectionEstablished>(ea).empty());
}

TEST(Swarm, RefusesAddressesWithoutTransport) {
  asio::io_context io;
  Node a(io);
  // QUIC addresses are never resolved.
  auto by_name = a.swarm.dial(*Multiaddr::parse("/dns4/localhost/udp/1/quic-v1"));
  ASSERT_FALSE(by_name.ok());
  EXPECT_NE(by_name.error().message().find("must carry an IP address"), std::string::npos);
  EXPECT_FALSE(a.swarm.dial(*Multiaddr::parse("/ip4/127.0.0.1/udp/1/quic")).ok());
  EXPECT_FALSE(a.swarm.listen(*Multiaddr::parse("/dns4/localhost/udp/0/webrtc-direct")).ok());
  EXPECT_FALSE(a.swarm.listen(*Multiaddr::parse("/dns4/localhost/tcp/0")).ok());
}

TEST(Swarm, ClosesIdleConnections) {
  for (const char* listen : {"/ip4/127.0.0.1/tcp/0", "/ip4/127.0.0.1/udp/0/quic-v1"}) {
    asio::io_context io;
    SwarmConfig config;
    config.idle_timeout = std::chrono::milliseconds(300);
    Node a(io, config), b(io, config);
    const Multiaddr addr = listen_local(b, listen);
    ASSERT_TRUE(a.swarm.dial(addr).ok());
    std::vector<SwarmEvent> ea, eb;
    ASSERT_TRUE(run_until(io, [&] {
      for (auto& e : a.drain()) ea.push_back(e);
      for (auto& e : b.drain()) eb.push_back(e);
      return !of_kind<swarm_event::ConnectionClosed>(ea).empty() &&
             !of_kind<swarm_event::ConnectionClosed>(eb).empty();
    })) << listen;
    EXPECT_EQ(of_kind<swarm_event::ConnectionEstablished>(ea).size(), 1u) << listen;
  }
}

TEST(Swarm, DialPeerTriesAddressesUntilOneWorks) {
  asio::io_context io;
  Node a(io), b(io);
  const Multiaddr good = listen_local(b);
  // Port 1 on loopback refuses at once.
  std::vector<Multiaddr> addrs{*Multiaddr::parse("/ip4/127.0.0.1/tcp/1"), good};
  ASSERT_TRUE(a.swarm.dial_peer(b.swarm.local_peer_id(), addrs).ok());
  std::vector<SwarmEvent> ea;
  ASSERT_TRUE(run_until(io, [&] {
    for (auto& e : a.drain()) ea.push_back(e);
    return a.swarm.is_connected(b.swarm.local_peer_id());
  }));
  EXPECT_TRUE(of_kind<swarm_event::OutgoingConnectionError>(ea).empty());
}

}  // namespace
}  // namespace kovra::p2p

namespace kovra::p2p {
namespace {

TEST(SwarmTransports, AddressesWithoutATransportEndInADialError) {
  asio::io_context io;
  Node node(io);
  const std::string peer = PeerId::from_public_key(Ed25519Keypair::generate().public_key()).to_base58();
  struct Case {
    const char* address;
    bool dialable;
  };
  const Case cases[] = {
      {"/ip4/127.0.0.1/tcp/4001", true},
      {"/ip6/::1/tcp/4001/ws", true},
      {"/dns4/localhost/tcp/4001", true},
      {"/ip4/127.0.0.1/udp/4001/quic-v1", true},
      // Without a certhash nothing could check the listener's certificate.
      {"/ip4/127.0.0.1/udp/9090/webrtc-direct", false},
      {"/ip4/127.0.0.1/udp/9090/webrtc-direct/certhash/uEiDDq4_xNyDorZBH3TlGazyJdOWSwvo4PUo5YHFMrvDE8g", true},
      {"/dns4/localhost/udp/9090/webrtc-direct/certhash/uEiDDq4_xNyDorZBH3TlGazyJdOWSwvo4PUo5YHFMrvDE8g", false},
      {"/ip4/127.0.0.1/udp/9", false},
      {"/dns4/localhost/udp/4001/quic-v1", false},
      {"/ip4/127.0.0.1/tcp/1/p2p-circuit", false},
      {"/ip4/127.0.0.1", false},
  };
  for (const Case& c : cases) {
    const Multiaddr a = *Multiaddr::parse(c.address);
    EXPECT_EQ(node.swarm.can_dial(a), c.dialable) << c.address;
    if (c.dialable) continue;
    EXPECT_FALSE(node.swarm.dial(a).ok()) << c.address;
    // Its peer's only address: the peer dial fails, and an event says so.
    const PeerId id = *PeerId::parse(peer);
    EXPECT_FALSE(node.swarm.dial_peer(id, {a}).ok()) << c.address;
    auto errors = of_kind<swarm_event::OutgoingConnectionError>(node.drain());
    ASSERT_EQ(errors.size(), 1u) << c.address;
    EXPECT_EQ(errors[0].peer, id);
  }
}

}  // namespace
}  // namespace kovra::p2p

namespace kovra::p2p {
namespace {

// A raw connection to a listener of ours that says nothing; -1 on failure.
int raw_connect(const Multiaddr& to) {
  const auto& c = to.components();
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(c.at(1).port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool closed_by_peer(int fd) {
  // Whatever the other side sent first is read past.
  char buf[512];
  for (;;) {
    const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) continue;
    return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  }
}

// QUIC handshakes are bounded inside the QUIC core; these caps guard the
// accept loops of the stream transports.
class StreamTransportSwarmTest : public SwarmTest {};
INSTANTIATE_TEST_SUITE_P(Transports, StreamTransportSwarmTest,
                         ::testing::Values("/ip4/127.0.0.1/tcp/0", "/ip4/127.0.0.1/tcp/0/ws"));

TEST_P(StreamTransportSwarmTest, StalledInboundHandshakesAreCappedAndTimedOut) {
  asio::io_context io;
  SwarmConfig config;
  config.upgrade_timeout = std::chrono::milliseconds(800);
  config.max_pending_inbound_handshakes_per_ip = 3;
  Node listener(io, config), honest(io);
  const Multiaddr addr = listen_local(listener, GetParam());

  std::vector<int> stalled;
  for (int i = 0; i < 5; ++i) stalled.push_back(raw_connect(addr));
  for (int fd : stalled) ASSERT_GE(fd, 0);
  // Beyond the cap, closed as soon as they are taken.
  ASSERT_TRUE(run_until(io, [&] { return closed_by_peer(stalled[3]) && closed_by_peer(stalled[4]); },
                        std::chrono::seconds(5)));
  const auto refused = of_kind<swarm_event::IncomingConnectionError>(listener.drain());
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_EQ(refused[0].error, "too many pending handshakes");
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(closed_by_peer(stalled[i])) << i;

  // Those within it are closed by the deadline, which frees their places.
  ASSERT_TRUE(run_until(io, [&] {
    return closed_by_peer(stalled[0]) && closed_by_peer(stalled[1]) && closed_by_peer(stalled[2]);
  }));
  ASSERT_TRUE(honest.swarm.dial(addr).ok());
  ASSERT_TRUE(run_until(io, [&] { return listener.swarm.is_connected(honest.swarm.local_peer_id()); }));
  for (int fd : stalled) close(fd);
}

// A dial made "as listener" must take the accepting side's part in the
// upgrade: here the accepting end runs the dialer's half by hand, which
// only completes against a responder.
TEST(SwarmDial, AsListenerTakesTheRespondersPartAndClosesOneConnection) {
  asio::io_context io;
  Node a(io);
  const Ed25519Keypair other = Ed25519Keypair::generate();
  const PeerId other_id = PeerId::from_public_key(other.public_key());
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::optional<Result<UpgradedConnection>> upgraded;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto socket = co_await acceptor.async_accept(asio::use_awaitable);
    upgraded = co_await upgrade(io.get_executor(), std::make_unique<tcp::TcpStream>(std::move(socket)), true, other,
                                a.swarm.local_peer_id(), yamux::Config{});
    if (upgraded->ok()) (*upgraded)->muxer->start([](std::shared_ptr<AsyncStream> s) { s->reset(); },
                                                  [](const Error&) {});
  }, asio::detached);
  const Multiaddr target = tcp::multiaddr_of(acceptor.local_endpoint());
  ASSERT_TRUE(a.swarm.dial_peer(other_id, {target}, DialOptions{.as_listener = true}).ok());
  ASSERT_TRUE(run_until(io, [&] { return a.swarm.is_connected(other_id); }));
  ASSERT_TRUE(upgraded.has_value());
  ASSERT_TRUE(upgraded->ok()) << upgraded->error().message();
  EXPECT_EQ((*upgraded)->peer, a.swarm.local_peer_id());

  const auto conns = a.swarm.connections();
  ASSERT_EQ(conns.size(), 1u);
  a.drain();
  a.swarm.close_connection(conns[0].id);
  a.swarm.close_connection(conns[0].id + 1000);  // unknown ids are ignored
  ASSERT_TRUE(run_until(io, [&] { return !a.swarm.is_connected(other_id); }));
  EXPECT_EQ(of_kind<swarm_event::ConnectionClosed>(a.drain()).size(), 1u);
}

}  // namespace
}  // namespace kovra::p2p

namespace kovra::p2p {
namespace {

// TCP dials leave from the dialler's listen port, so the remote sees the
// address it could dial back; two nodes dialling each other at once end
// up connected either way the kernel pairs the handshakes.
TEST(SwarmDial, TcpDialsLeaveFromTheListenPortAndCrossingDialsSettle) {
  asio::io_context io;
  Node a(io), b(io);
  const Multiaddr a_addr = listen_local(a);
  const Multiaddr b_addr = listen_local(b);
  ASSERT_TRUE(a.swarm.dial(b_addr.with_peer_id(b.swarm.local_peer_id())).ok());
  std::vector<SwarmEvent> eb;
  ASSERT_TRUE(run_until(io, [&] {
    for (auto& e : b.drain()) eb.push_back(e);
    return !of_kind<swarm_event::ConnectionEstablished>(eb).empty();
  }));
  EXPECT_EQ(of_kind<swarm_event::ConnectionEstablished>(eb)[0].endpoint.send_back_addr, a_addr);

  // Crossing dials: whichever comes second finds the pair of endpoints
  // taken and leaves from an ephemeral port instead.
  Node c(io), d(io);
  const Multiaddr c_addr = listen_local(c);
  const Multiaddr d_addr = listen_local(d);
  ASSERT_TRUE(c.swarm.dial(d_addr.with_peer_id(d.swarm.local_peer_id())).ok());
  ASSERT_TRUE(d.swarm.dial(c_addr.with_peer_id(c.swarm.local_peer_id())).ok());
  std::vector<SwarmEvent> ec, ed;
  const auto outcomes = [](const std::vector<SwarmEvent>& events) {
    std::size_t n = of_kind<swarm_event::OutgoingConnectionError>(events).size();
    for (const auto& e : of_kind<swarm_event::ConnectionEstablished>(events)) n += e.endpoint.dialer ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(run_until(io, [&] {
    for (auto& e : c.drain()) ec.push_back(e);
    for (auto& e : d.drain()) ed.push_back(e);
    return outcomes(ec) == 1 && outcomes(ed) == 1;
  }));
  // Had the two handshakes met as one TCP connection, both sides would have
  // upgraded it as dialler and failed; a dial made now must then succeed.
  if (!c.swarm.is_connected(d.swarm.local_peer_id())) {
    ASSERT_TRUE(c.swarm.dial(d_addr.with_peer_id(d.swarm.local_peer_id())).ok());
  }
  ASSERT_TRUE(run_until(io, [&] {
    return c.swarm.is_connected(d.swarm.local_peer_id()) && d.swarm.is_connected(c.swarm.local_peer_id());
  }));
  bool echoed = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    std::vector<std::string> protocols{"/test/echo"};
    auto s = co_await c.swarm.open_stream(d.swarm.local_peer_id(), protocols);
    if (!s.ok()) co_return;
    const Bytes payload{1, 2, 3};
    (void)co_await s->stream->write_all(payload);
    (void)co_await s->stream->close_write();
    auto back = co_await read_to_end(*s->stream, 16);
    echoed = back.ok() && *back == payload;
  }, asio::detached);
  EXPECT_TRUE(run_until(io, [&] { return echoed; }));
}


// Where a dial leaves from, by transport: DialPort::kListen from the
// listen port (TCP through port reuse, QUIC from the listener's own
// socket), DialPort::kFresh from a port no listener uses, so that a NAT
// mapping our listener's connections hold open cannot carry it. Each dial
// is seen from the dialled side.
TEST(SwarmDial, FreshPortDialsNeverLeaveFromAListenPort) {
  const char* const cases[] = {"/ip4/127.0.0.1/tcp/0", "/ip4/127.0.0.1/udp/0/quic-v1"};
  auto port_of = [](const Multiaddr& a) { return a.components().at(1).value; };
  for (const char* listen : cases) {
    SCOPED_TRACE(listen);
    asio::io_context io;
    Node a(io), b(io);
    const Multiaddr a_addr = listen_local(a, listen);
    const Multiaddr b_addr = listen_local(b, listen);
    std::vector<Multiaddr> seen;  // by b, the remote end of each inbound connection
    for (DialPort port : {DialPort::kListen, DialPort::kFresh, DialPort::kFresh}) {
      ASSERT_TRUE(a.swarm.dial(b_addr.with_peer_id(b.swarm.local_peer_id()), port).ok());
      const std::size_t before = seen.size();
      ASSERT_TRUE(run_until(io, [&] {
        for (const auto& e : of_kind<swarm_event::ConnectionEstablished>(b.drain())) {
          seen.push_back(e.endpoint.send_back_addr);
        }
        return seen.size() > before;
      }));
    }
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(port_of(seen[0]), port_of(a_addr)) << seen[0].to_string();
    EXPECT_NE(port_of(seen[1]), port_of(a_addr)) << seen[1].to_string();
    EXPECT_NE(port_of(seen[2]), port_of(a_addr)) << seen[2].to_string();
  }
}
}  // namespace
}  // namespace kovra::p2p

namespace kovra::p2p {
namespace {

// A peer of our own making: a TCP connection from the given loopback
// source to a listener, upgraded (Noise, Yamux) under a new identity, so
// each one is another peer id. The muxer is started and refuses streams.
struct RawPeer {
  std::optional<Result<UpgradedConnection>> upgraded;
  bool closed = false;

  bool connected() const { return upgraded && upgraded->ok(); }
  MuxedConnection& muxer() { return *(*upgraded)->muxer; }
};

std::shared_ptr<RawPeer> raw_peer(asio::io_context& io, const std::string& source, const Multiaddr& to) {
  auto peer = std::make_shared<RawPeer>();
  asio::co_spawn(io, [&io, peer, source, to]() -> asio::awaitable<void> {
    asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    socket.open(asio::ip::tcp::v4(), ec);
    socket.bind(asio::ip::tcp::endpoint(asio::ip::make_address(source), 0), ec);
    const asio::ip::tcp::endpoint target(asio::ip::make_address("127.0.0.1"), to.components().at(1).port());
    co_await socket.async_connect(target, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      peer->upgraded = Error("connect: " + ec.message());
      co_return;
    }
    peer->upgraded = co_await upgrade(io.get_executor(), std::make_unique<tcp::TcpStream>(std::move(socket)), true,
                                      Ed25519Keypair::generate(), std::nullopt, yamux::Config{});
    if (!peer->upgraded->ok()) co_return;
    (*peer->upgraded)->muxer->start([](std::shared_ptr<AsyncStream> s) { s->reset(); },
                                    [weak = std::weak_ptr<RawPeer>(peer)](const Error&) {
                                      if (auto p = weak.lock()) p->closed = true;
                                    });
  }, asio::detached);
  return peer;
}

// Opens a stream on peer's connection, agrees on "/test/echo" and resets
// it: the cheapest way for a peer to make the node negotiate.
asio::awaitable<bool> open_and_reset(std::shared_ptr<RawPeer> peer) {
  auto s = peer->muxer().open_stream();
  if (!s.ok()) co_return false;
  std::vector<std::string> protocols{"/test/echo"};
  auto agreed = co_await multistream::negotiate_outbound(**s, std::move(protocols));
  (*s)->reset();
  co_return agreed.ok();
}

// `count` streams opened and reset on peer's connection at once; each
// counted as agreed or refused once it is done.
asio::awaitable<void> churn_batch(asio::io_context& io, std::shared_ptr<RawPeer> peer, int count, int& agreed,
                                  int& refused) {
  int left = count;
  Signal batch_done(io.get_executor());
  for (int i = 0; i < count; ++i) {
    asio::co_spawn(io, [&, peer]() -> asio::awaitable<void> {
      if (co_await open_and_reset(peer)) {
        ++agreed;
      } else {
        ++refused;
      }
      if (--left == 0) batch_done.notify();
    }, asio::detached);
  }
  if (left > 0) co_await batch_done.wait();
}

// One echo exchange from an honest node to peer; true when it came back.
asio::awaitable<bool> echo_once(Swarm& from, PeerId to) {
  std::vector<std::string> protocols{"/test/echo"};
  auto s = co_await from.open_stream(to, std::move(protocols));
  if (!s.ok()) co_return false;
  const Bytes payload{7, 7, 7};
  if (!(co_await s->stream->write_all(payload)).ok()) co_return false;
  (void)co_await s->stream->close_write();
  auto back = co_await read_to_end(*s->stream, 16);
  co_return back.ok() && *back == payload;
}

// A peer that opens, negotiates and resets streams as fast as it can gets
// a burst and then the refill rate; the rest are reset before any
// negotiation, and a peer that does not slow down loses its connection.
// Meanwhile an honest peer's exchange on its own connection completes.
TEST(SwarmStreamChurn, StreamsPastTheRateAreResetAndTheChurnerIsClosed) {
  asio::io_context io;
  SwarmConfig config;
  config.inbound_stream_opens.opens = RateLimit{20, std::chrono::milliseconds(100)};
  config.inbound_stream_opens.refusals = RateLimit{400, std::chrono::milliseconds(100)};
  Node node(io, config), honest(io);
  const Multiaddr addr = listen_local(node);
  auto churner = raw_peer(io, "127.0.0.2", addr);
  ASSERT_TRUE(run_until(io, [&] { return churner->upgraded.has_value(); }));
  ASSERT_TRUE(churner->connected()) << churner->upgraded->error().message();
  ASSERT_TRUE(honest.swarm.dial(addr.with_peer_id(node.swarm.local_peer_id())).ok());
  ASSERT_TRUE(run_until(io, [&] { return honest.swarm.is_connected(node.swarm.local_peer_id()); }));

  // Batches of 100 streams at once, until the node closes the connection.
  const auto start = std::chrono::steady_clock::now();
  int agreed = 0, refused = 0, batches = 0;
  bool flooding = true;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    while (!churner->closed && batches < 200) {
      ++batches;
      co_await churn_batch(io, churner, 100, agreed, refused);
    }
    flooding = false;
  }, asio::detached);
  std::optional<bool> echoed;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    echoed = co_await echo_once(honest.swarm, node.swarm.local_peer_id());
  }, asio::detached);
  ASSERT_TRUE(run_until(io, [&] { return !flooding && echoed.has_value(); }, std::chrono::seconds(60)));
  const auto elapsed = std::chrono::steady_clock::now() - start;

  EXPECT_TRUE(*echoed) << "the honest exchange failed during the churn";
  EXPECT_TRUE(churner->closed) << batches << " batches and the churner still connected";
  EXPECT_GT(refused, 0);
  // The burst, then one stream every 100 ms (a few more for the slack of
  // a loaded machine).
  const auto allowed = 20 + std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() / 100 + 5;
  EXPECT_LE(agreed, allowed) << refused << " refused in " << batches << " batches";
  EXPECT_EQ(node.echo.streams, agreed + 1);  // the honest one besides
  EXPECT_TRUE(honest.swarm.is_connected(node.swarm.local_peer_id()));
}

// A churner that is closed and dials again, each time under a new peer id,
// gets no new burst: its address's rate holds across its connections, and
// once the address is past its refusals, its next connections are closed as
// they are accepted. An honest peer at another address is served meanwhile.
TEST(SwarmStreamChurn, AChurnerThatDialsAgainGetsNoNewBurstAndIsKeptOutForAWhile) {
  asio::io_context io;
  SwarmConfig config;
  config.inbound_stream_opens.opens = RateLimit{20, std::chrono::milliseconds(100)};
  config.inbound_stream_opens.refusals = RateLimit{100, std::chrono::milliseconds(100)};
  // Three connections' bursts, and the refusals of two.
  config.inbound_stream_opens_per_ip.opens = RateLimit{60, std::chrono::milliseconds(100)};
  config.inbound_stream_opens_per_ip.refusals = RateLimit{200, std::chrono::milliseconds(100)};
  config.inbound_stream_opens_per_ip.closed_for = std::chrono::seconds(60);
  Node node(io, config), honest(io);
  const Multiaddr addr = listen_local(node);
  ASSERT_TRUE(honest.swarm.dial(addr.with_peer_id(node.swarm.local_peer_id())).ok());
  ASSERT_TRUE(run_until(io, [&] { return honest.swarm.is_connected(node.swarm.local_peer_id()); }));

  // Connection after connection from one address, each flooding batches
  // of 50 streams until the node closes it, until one is turned away.
  const auto start = std::chrono::steady_clock::now();
  int agreed = 0, refused = 0, connections = 0;
  bool turned_away = false, flooding = true;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    while (!turned_away && connections < 20) {
      auto churner = raw_peer(io, "127.0.0.3", addr);
      asio::steady_timer tick(io);
      boost::system::error_code ec;
      while (!churner->upgraded) {
        tick.expires_after(std::chrono::milliseconds(2));
        co_await tick.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      if (!churner->connected()) {
        turned_away = true;
        break;
      }
      ++connections;
      for (int batches = 0; !churner->closed && batches < 100; ++batches) {
        co_await churn_batch(io, churner, 50, agreed, refused);
      }
    }
    flooding = false;
  }, asio::detached);
  ASSERT_TRUE(run_until(io, [&] { return !flooding; }, std::chrono::seconds(90)));
  const auto elapsed = std::chrono::steady_clock::now() - start;

  EXPECT_TRUE(turned_away) << connections << " connections and the churner still let in";
  EXPECT_GT(refused, 0);
  // The address's burst and one stream every 100 ms, with the slack of a
  // loaded machine; each connection's own burst would have given 20 more
  // every time.
  const auto allowed = 60 + std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() / 100 + 5;
  EXPECT_LE(agreed, allowed) << connections << " connections, " << refused << " refused";
  EXPECT_EQ(node.echo.streams, agreed);
  EXPECT_EQ(node.swarm.inbound_connections_from(asio::ip::make_address("127.0.0.3")), 0u);

  // Turned away before any handshake, while the honest peer is served.
  std::vector<SwarmEvent> events = node.drain();
  std::size_t kept_out = 0;
  for (const auto& e : of_kind<swarm_event::IncomingConnectionError>(events)) {
    kept_out += e.error == "stream churn from this address";
  }
  EXPECT_GE(kept_out, 1u);
  std::optional<bool> echoed;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    echoed = co_await echo_once(honest.swarm, node.swarm.local_peer_id());
  }, asio::detached);
  ASSERT_TRUE(run_until(io, [&] { return echoed.has_value(); }));
  EXPECT_TRUE(*echoed);
}

// Inbound connections are capped from one address and in all; a new peer
// id does not buy another place. The node's own dials count in the total
// but are never refused, and a freed place takes a newcomer again.
TEST(SwarmConnectionCaps, InboundConnectionsPastTheCapsAreRefused) {
  asio::io_context io;
  SwarmConfig config;
  config.max_inbound_connections_per_ip = 3;
  config.max_connections = 6;
  Node node(io, config);
  const Multiaddr addr = listen_local(node);
  const auto ip = [](const char* a) { return asio::ip::make_address(a); };
  const auto settle = [&](const std::vector<std::shared_ptr<RawPeer>>& peers) {
    return run_until(io, [&] {
      for (const auto& p : peers) {
        if (!p->upgraded) return false;
      }
      return true;
    });
  };
  std::vector<SwarmEvent> events;
  const auto refusals = [&](const std::string& why) {
    for (auto& e : node.drain()) events.push_back(std::move(e));
    std::size_t n = 0;
    for (const auto& e : of_kind<swarm_event::IncomingConnectionError>(events)) n += e.error == why;
    return n;
  };

  std::vector<std::shared_ptr<RawPeer>> same;
  for (int i = 0; i < 4; ++i) {
    same.push_back(raw_peer(io, "127.0.0.2", addr));
    ASSERT_TRUE(settle(same));  // one at a time, so the last is the one past the cap
  }
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(same[i]->connected()) << i;
  EXPECT_FALSE(same[3]->connected()) << "a fourth connection from one address came in";
  EXPECT_EQ(node.swarm.inbound_connections_from(ip("127.0.0.2")), 3u);
  EXPECT_EQ(refusals("too many connections from this address"), 1u);

  auto other = raw_peer(io, "127.0.0.3", addr);
  ASSERT_TRUE(settle({other}));
  EXPECT_TRUE(other->connected()) << "another address was refused";

  // Two dials of our own take the total to its cap of 6.
  Node far1(io), far2(io);
  for (Node* far : {&far1, &far2}) {
    const Multiaddr far_addr = listen_local(*far);
    ASSERT_TRUE(node.swarm.dial(far_addr.with_peer_id(far->swarm.local_peer_id())).ok());
    ASSERT_TRUE(run_until(io, [&] { return node.swarm.is_connected(far->swarm.local_peer_id()); }));
  }
  auto late = raw_peer(io, "127.0.0.4", addr);
  ASSERT_TRUE(settle({late}));
  EXPECT_FALSE(late->connected()) << "the seventh connection came in";
  EXPECT_EQ(refusals("too many connections"), 1u);
  // Our own dial still goes out at the cap.
  Node far3(io);
  const Multiaddr far3_addr = listen_local(far3);
  ASSERT_TRUE(node.swarm.dial(far3_addr.with_peer_id(far3.swarm.local_peer_id())).ok());
  ASSERT_TRUE(run_until(io, [&] { return node.swarm.is_connected(far3.swarm.local_peer_id()); }));

  // Places given back (one in all, one of the address's) take a newcomer.
  node.swarm.disconnect(far3.swarm.local_peer_id());
  same[0]->muxer().close();
  ASSERT_TRUE(run_until(io, [&] {
    return node.swarm.inbound_connections_from(ip("127.0.0.2")) == 2 && node.swarm.connections().size() == 5;
  }));
  auto again = raw_peer(io, "127.0.0.2", addr);
  ASSERT_TRUE(settle({again}));
  EXPECT_TRUE(again->connected());
}

// Once connections close in a burst, the node hands freed heap back to
// the system (the trimmer counts its trims).
TEST(SwarmMemory, HeapIsTrimmedAfterABurstOfConnectionsCloses) {
  asio::io_context io;
  SwarmConfig config;
  config.connection_memory = 64 * 1024;
  config.trim_after_freed = 1024 * 1024;
  Node node(io, config);
  const Multiaddr addr = listen_local(node);
  std::vector<std::shared_ptr<RawPeer>> peers;
  for (int i = 0; i < 24; ++i) peers.push_back(raw_peer(io, "127.0.0." + std::to_string(10 + i % 4), addr));
  ASSERT_TRUE(run_until(io, [&] { return node.swarm.connections().size() == peers.size(); }));
  const std::uint64_t before = runtime::heap_trimmer().trims();
  for (auto& p : peers) p->muxer().close();
  ASSERT_TRUE(run_until(io, [&] { return node.swarm.connections().empty(); }));
  EXPECT_TRUE(run_until(io, [&] { return runtime::heap_trimmer().trims() > before; }, std::chrono::seconds(20)));
}

}  // namespace
}  // namespace kovra::p2p
