#include "p2p/ping/ping.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <array>

namespace kovra::p2p::ping {
namespace {

template <typename F>
bool run_until(asio::io_context& io, F done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done() && std::chrono::steady_clock::now() < end) io.run_for(std::chrono::milliseconds(5));
  return done();
}

TEST(Ping, PingsRepeatedly) {
  asio::io_context io;
  Config fast;
  fast.interval = std::chrono::milliseconds(50);
  Swarm sa(io.get_executor(), Ed25519Keypair::generate()), sb(io.get_executor(), Ed25519Keypair::generate());
  Ping pa(sa, fast), pb(sb, fast);
  sa.add_behaviour(pa);
  sb.add_behaviour(pb);
  ASSERT_TRUE(sb.listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")).ok());
  ASSERT_TRUE(sa.dial(sb.listen_addresses().at(0)).ok());
  std::vector<Event> got;
  ASSERT_TRUE(run_until(io, [&] {
    while (auto e = pa.poll()) got.push_back(*e);
    return got.size() >= 3;
  }));
  for (const auto& e : got) {
    EXPECT_EQ(e.peer, sb.local_peer_id());
    EXPECT_TRUE(e.rtt.has_value()) << e.error;
  }
}

TEST(Ping, UnansweredPingFailsAfterTheTimeout) {
  asio::io_context io;
  Config quick;
  quick.timeout = std::chrono::milliseconds(300);
  Swarm sa(io.get_executor(), Ed25519Keypair::generate()), sb(io.get_executor(), Ed25519Keypair::generate());
  Ping pa(sa, quick);
  sa.add_behaviour(pa);  // b runs no ping member: the protocol is refused
  ASSERT_TRUE(sb.listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")).ok());
  ASSERT_TRUE(sa.dial(sb.listen_addresses().at(0)).ok());
  std::optional<Event> e;
  ASSERT_TRUE(run_until(io, [&] {
    if (!e) e = pa.poll();
    return e.has_value();
  }));
  EXPECT_FALSE(e->rtt.has_value());
  EXPECT_FALSE(e->error.empty());
}

// A pinger may end its stream right behind the payload (js-libp2p does);
// the echo must still reach it, followed by a clean end rather than a
// reset. On QUIC the payload and its end arrive together, and a reset
// right after the echo was written threw the echo away unsent.
TEST(Ping, EchoesAPayloadThatEndsTheStream) {
  for (const char* listen : {"/ip4/127.0.0.1/tcp/0", "/ip4/127.0.0.1/udp/0/quic-v1"}) {
    SCOPED_TRACE(listen);
    asio::io_context io;
    Swarm sa(io.get_executor(), Ed25519Keypair::generate()), sb(io.get_executor(), Ed25519Keypair::generate());
    Ping pb(sb);
    sb.add_behaviour(pb);  // a only asks
    ASSERT_TRUE(sb.listen(*Multiaddr::parse(listen)).ok());
    ASSERT_TRUE(sa.dial(sb.listen_addresses().at(0)).ok());
    ASSERT_TRUE(run_until(io, [&] { return sa.is_connected(sb.local_peer_id()); }));
    std::optional<Status> echoed;
    std::optional<Result<std::size_t>> after;
    std::array<std::uint8_t, kPayloadSize> payload{}, echo{};
    for (std::size_t i = 0; i < kPayloadSize; ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + 1);
    const std::vector<std::string> protocols{std::string(kProtocolId)};
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto opened = co_await sa.open_stream(sb.local_peer_id(), protocols);
          if (!opened.ok()) {
            echoed = opened.error();
            co_return;
          }
          auto stream = opened->stream;
          Status st = co_await stream->write_all(ByteView(payload.data(), payload.size()));
          if (st.ok()) st = co_await stream->close_write();
          if (st.ok()) st = co_await read_exact(*stream, echo);
          echoed = st;
          if (st.ok()) after = co_await stream->read_some(echo);
        },
        asio::detached);
    ASSERT_TRUE(run_until(io, [&] { return after.has_value() || (echoed && !echoed->ok()); }));
    if (!echoed->ok()) {
      ADD_FAILURE() << "no echo: " << echoed->error().message();
      continue;
    }
    EXPECT_EQ(echo, payload);
    EXPECT_TRUE(after->ok() && **after == 0) << (after->ok() ? "more data" : after->error().message());
  }
}

}  // namespace
}  // namespace kovra::p2p::ping
