/*
 * Runs real QUIC transports against each other on loopback sockets and checks dialling, stream
 * echo, close, a flood of unfinished handshakes, Retry, a wrong peer id and address parsing. A
 * Node joins a key pair, a transport and the lists its callbacks fill. The tests turn one
 * io_context from their own thread: run drives a coroutine to its result, and wait_for polls a
 * condition. Callbacks therefore run between the test's own steps, and what they recorded is read
 * without locks.
 */
#include "p2p/transport/quic/transport.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>

#include "p2p/transport/quic/test_initials.h"

namespace kovra::p2p::quic {
namespace {

using boost::asio::ip::make_address;

// The callbacks given to start capture this, so a Node has to stay at its address for as long as
// its transport may call back. The key is a member initialiser because the constructor body
// already needs it for the TLS context.
struct Node {
  Ed25519Keypair id = Ed25519Keypair::generate();
  std::shared_ptr<Transport> transport;
  std::vector<std::shared_ptr<QuicConnection>> incoming;
  std::vector<std::string> errors;

  Node(asio::io_context& io, bool listen, Config config = {}, const char* ip = "127.0.0.1") {
    // Port 0 lets the system choose a free port; the tests read the real one back with
    // local_endpoint().
    transport = Transport::bind(io.get_executor(), TlsContext::create(id, config).value(),
                                udp::endpoint(make_address(ip), 0), listen)
                    .value();
    transport->start([this](std::shared_ptr<QuicConnection> c) { incoming.push_back(std::move(c)); },
                     [this](const udp::endpoint&, const std::string& e) { errors.push_back(e); });
  }
  PeerId peer() const { return PeerId::from_public_key(id.public_key()); }
};

// Runs task on io to its end, within a generous bound.
template <typename T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  // Doubles as the completion flag for the loop below, and spares T a default constructor.
  std::optional<T> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); }, asio::detached);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!out && std::chrono::steady_clock::now() < end) io.run_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(out.has_value()) << "task did not finish";
  // There is no T to return, and the spawned coroutine still refers to this frame's out and task,
  // so the process ends instead of unwinding.
  if (!out) std::abort();
  return std::move(*out);
}

TEST(QuicTransport, DialsOverLoopbackAndEchoesAStream) {
  asio::io_context io;
  Node server(io, true), client(io, false);
  auto conn = run(io, client.transport->dial(server.transport->local_endpoint(), server.peer()));
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  EXPECT_EQ((*conn)->remote_peer(), server.peer());
  // A finished dial does not show that the server's callback has run too. This waits for it, at
  // most 500 rounds of 10 ms, about five seconds.
  ASSERT_TRUE(run(io, [&]() -> asio::awaitable<bool> {
    asio::steady_timer t(io);
    for (int i = 0; i < 500 && server.incoming.empty(); ++i) {
      t.expires_after(std::chrono::milliseconds(10));
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return !server.incoming.empty();
  }()));
  auto accepted = server.incoming[0];
  EXPECT_EQ(accepted->remote_peer(), client.peer());
  accepted->start(
      [&](std::shared_ptr<AsyncStream> s) {
        // The coroutine holds its own shared_ptr to the stream, which keeps it alive after this
        // callback has returned.
        asio::co_spawn(
            io,
            [s]() -> asio::awaitable<void> {
              // The limit is 16,777,216 bytes, well above the 3,000,000 sent. Nothing is echoed
              // until the client ends its side of the stream.
              auto all = co_await read_to_end(*s, 16 << 20);
              if (!all.ok()) co_return;
              co_await s->write_all(*all);
              co_await s->close_write();
            },
            asio::detached);
      },
      [](const Error&) {});
  (*conn)->start([](std::shared_ptr<AsyncStream> s) { s->reset(); }, [](const Error&) {});

  Bytes payload(3'000'000);
  // The cast keeps the low eight bits: index 36 gives 252 and index 37 gives 259 - 256 = 3. The
  // pattern repeats every 256 bytes, so data shifted by any other distance compares unequal.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
  auto echoed = run(io, [&]() -> asio::awaitable<Result<Bytes>> {
    auto s = (*conn)->open_stream();
    if (!s.ok()) co_return s.error();
    if (auto st = co_await (*s)->write_all(payload); !st.ok()) co_return st.error();
    // This has to come before the read: the server answers after it has seen the end of the
    // stream, so both sides would otherwise wait for each other.
    if (auto st = co_await (*s)->close_write(); !st.ok()) co_return st.error();
    co_return co_await read_to_end(**s, 16 << 20);
  }());
  ASSERT_TRUE(echoed.ok()) << echoed.error().message();
  EXPECT_TRUE(*echoed == payload);

  // Closing one end reaches the other.
  bool closed = false;
  accepted->start([](std::shared_ptr<AsyncStream>) {}, [&](const Error&) { closed = true; });
  (*conn)->close();
  for (int i = 0; i < 500 && !closed; ++i) io.run_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(closed);
  client.transport->shut_down();
  server.transport->shut_down();
}

// Runs io until done() holds, within a generous bound.
template <typename F>
bool wait_for(asio::io_context& io, F done, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < end) io.run_for(std::chrono::milliseconds(10));
  return done();
}

TEST(QuicTransport, FloodOfInitialsFromOneHostLeavesRoomAndIsForgotten) {
  asio::io_context io;
  Config config;
  // Three seconds lets the abandoned handshakes expire well within the sixty that wait_for allows
  // by default.
  config.handshake_timeout = std::chrono::milliseconds(3000);
  Node server(io, true, config);
  // Dials from a different loopback address than the flood, so a limit counted per address does
  // not lump the two together.
  Node honest(io, false, {}, "127.0.0.2");
  const udp::endpoint target = server.transport->local_endpoint();
  // 200 real client Initials from 20 ports of one address, whose senders
  // never go on with the handshake.
  auto flood_tls = TlsContext::create(Ed25519Keypair::generate()).value();
  std::vector<udp::socket> ports;
  for (int p = 0; p < 20; ++p) {
    // The reference is taken afresh in each round, since growing the vector may move the earlier
    // sockets.
    auto& s = ports.emplace_back(io, udp::endpoint(make_address("127.0.0.1"), 0));
    // The receive loop further down polls these sockets on the thread that also runs the server,
    // so an empty one must return at once.
    s.non_blocking(true);
    for (int i = 0; i < 10; ++i) {
      const Bytes initial = client_initial(flood_tls, s.local_endpoint(), target, 1'000'000'000);
      boost::system::error_code ec;
      // Nothing runs io in this loop, so the datagrams queue at the server's socket, as far as its
      // buffer holds them, before the honest dial begins. Failed sends are ignored because the
      // checks below are bounds, not exact counts.
      s.send_to(asio::buffer(initial), target, 0, ec);
    }
  }

  auto conn = run(io, honest.transport->dial(target, server.peer()));
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  ASSERT_TRUE(wait_for(io, [&] { return !server.incoming.empty(); }));
  EXPECT_LE(server.transport->pending_handshakes(), config.retry_per_ip_from);
  // Past that, the flood got Retries it did not follow.
  std::size_t retries = 0;
  ASSERT_TRUE(wait_for(io, [&] {
    std::array<std::uint8_t, 2048> buf;
    for (auto& s : ports) {
      udp::endpoint from;
      boost::system::error_code ec;
      // An error, including the one for an empty queue, makes receive_from return 0 and ends the
      // loop for this socket.
      while (const std::size_t n = s.receive_from(asio::buffer(buf), from, 0, ec)) {
        if (ec) break;
        if (long_type(ByteView(buf.data(), n)) == LongType::kRetry) ++retries;
      }
    }
    return retries > 0;
  }));

  // The flood's handshakes time out and leave nothing behind.
  EXPECT_TRUE(wait_for(io, [&] {
    // The one connection left is the honest client's.
    return server.transport->pending_handshakes() == 0 && server.transport->connection_count() == 1;
  })) << server.transport->pending_handshakes() << " pending of " << server.transport->connection_count();
  (*conn)->close();
  EXPECT_TRUE(wait_for(io, [&] { return server.transport->connection_count() == 0; }));
  honest.transport->shut_down();
  server.transport->shut_down();
}

TEST(QuicTransport, DialsAListenerThatAsksEveryClientForARetry) {
  asio::io_context io;
  Config config;
  // With a threshold of zero the very first handshake already meets it.
  config.retry_from = 0;
  Node server(io, true, config), client(io, false);
  auto conn = run(io, client.transport->dial(server.transport->local_endpoint(), server.peer()));
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  ASSERT_TRUE(wait_for(io, [&] { return !server.incoming.empty(); }));
  EXPECT_EQ(server.incoming[0]->remote_peer(), client.peer());
  EXPECT_EQ(server.transport->pending_handshakes(), 0u);
  client.transport->shut_down();
  server.transport->shut_down();
}

TEST(QuicTransport, WrongPeerIdFailsTheDial) {
  asio::io_context io;
  Node server(io, true), client(io, false);
  // A fresh key's id, which the server cannot prove to own.
  const auto stranger = PeerId::from_public_key(Ed25519Keypair::generate().public_key());
  auto conn = run(io, client.transport->dial(server.transport->local_endpoint(), stranger));
  ASSERT_FALSE(conn.ok());
  // Matching the text keeps a dial that failed for some other reason, such as a timeout, from
  // passing.
  EXPECT_NE(conn.error().message().find("peer id mismatch"), std::string::npos) << conn.error().message();
  EXPECT_TRUE(server.incoming.empty());
  client.transport->shut_down();
  server.transport->shut_down();
}

TEST(QuicTransport, AddressesMustNameAnIpAndQuicV1) {
  struct Case {
    const char* addr;
    bool ok;
  };
  const Case cases[] = {
      {"/ip4/127.0.0.1/udp/4242/quic-v1", true},
      {"/ip6/::1/udp/4242/quic-v1", true},
      {"/ip4/127.0.0.1/udp/4242/quic-v1/p2p/12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA", true},
      {"/dns4/example.com/udp/4242/quic-v1", false},
      {"/ip4/127.0.0.1/udp/4242/quic", false},
      {"/ip4/127.0.0.1/tcp/4242", false},
  };
  for (const auto& c : cases) {
    auto addr = Multiaddr::parse(c.addr);
    // Every row must parse, the refused ones too, so that a refusal comes from quic_target and not
    // from the parser.
    ASSERT_TRUE(addr.ok()) << c.addr;
    auto t = quic_target(*addr);
    EXPECT_EQ(t.ok(), c.ok) << c.addr;
    if (t.ok()) {
      EXPECT_EQ(t->port(), 4242);
    }
  }
  EXPECT_EQ(multiaddr_of(udp::endpoint(make_address("10.1.2.3"), 9092)).to_string(), "/ip4/10.1.2.3/udp/9092/quic-v1");
}

}  // namespace
}  // namespace kovra::p2p::quic
