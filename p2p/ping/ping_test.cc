#include "p2p/ping/ping.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <array>
#include <map>
#include <set>

#include "p2p/testing/raw_peer.h"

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


// A hostile pinger, played by a raw peer: it writes the streams and data it
// is given and keeps what the node sends back on each of its streams.
struct RawPinger {
  // Whole writes, each one or more Yamux frames.
  asio::awaitable<void> run(Multiaddr node, std::vector<Bytes> writes) {
    auto dialed = co_await testing::RawPeer::dial(co_await asio::this_coro::executor, node);
    if (!dialed.ok()) {
      error = dialed.error().message();
      co_return;
    }
    peer = std::move(dialed).value();
    for (const Bytes& w : writes) {
      if (auto st = co_await peer->write_raw(w); !st.ok()) {
        error = st.error().message();
        co_return;
      }
    }
    for (;;) {
      auto f = co_await peer->read_frame();
      if (!f.ok()) co_return;
      const std::uint32_t id = f->header.stream_id;
      if (id % 2 == 0) continue;  // the node's own pings
      if (f->header.flags & yamux::kRst) reset.insert(id);
      if (f->header.flags & yamux::kFin) ended.insert(id);
      if (f->header.type == yamux::FrameType::kData && !f->body.empty()) {
        append(received[id], f->body);
        ++data_frames[id];
      }
    }
  }
  // The echoes on stream id, past the node's answer to the proposal.
  Bytes echoes(std::uint32_t id) const {
    auto it = received.find(id);
    const std::size_t answer = testing::RawPeer::propose(kProtocolId).size();
    if (it == received.end() || it->second.size() < answer) return {};
    return Bytes(it->second.begin() + static_cast<std::ptrdiff_t>(answer), it->second.end());
  }

  std::unique_ptr<testing::RawPeer> peer;
  std::map<std::uint32_t, Bytes> received;
  std::map<std::uint32_t, int> data_frames;
  std::set<std::uint32_t> reset;
  std::set<std::uint32_t> ended;
  std::string error;
};

Bytes payloads(std::size_t count, std::uint8_t seed) {
  Bytes out(count * kPayloadSize);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(seed + i * 31 + i / 7);
  return out;
}

Bytes data_frame(std::uint32_t id, ByteView body, std::uint16_t flags = 0) {
  Bytes out;
  yamux::Header{0, yamux::FrameType::kData, flags, id, static_cast<std::uint32_t>(body.size())}.encode(out);
  append(out, body);
  return out;
}

struct PingNode {
  explicit PingNode(asio::io_context& io, Config config = {})
      : swarm(io.get_executor(), Ed25519Keypair::generate()), ping(swarm, config) {
    swarm.add_behaviour(ping);
    EXPECT_TRUE(swarm.listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")).ok());
  }
  Multiaddr address() const { return swarm.listen_addresses().at(0); }
  Swarm swarm;
  Ping ping;
};

// Pings a peer sends back to back are echoed byte for byte and in order,
// many to a write, so pipelining them costs the node a write per batch
// rather than one per payload; a payload cut between frames waits for its
// rest.
TEST(Ping, PipelinedPingsAreEchoedWholeInOrderAndManyToAWrite) {
  struct Case {
    const char* what;
    std::vector<std::size_t> cuts;  // bytes of each data frame
    int most_frames;  // the protocol's answer (two frames at most) and the echoes
  };
  const Case cases[] = {
      {"1,024 payloads in one frame", {1024 * kPayloadSize}, 2 + 1024 / 64 + 2},
      {"two payloads cut at 40 bytes", {40, 2 * kPayloadSize - 40}, 2 + 2},
      {"one payload a byte at a time", std::vector<std::size_t>(kPayloadSize, 1), 2 + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    asio::io_context io;
    PingNode node(io);
    std::size_t total = 0;
    for (std::size_t n : c.cuts) total += n;
    const Bytes sent = payloads(total / kPayloadSize, 3);
    std::vector<Bytes> writes{testing::RawPeer::open_stream(1, kProtocolId)};
    std::size_t at = 0;
    for (std::size_t n : c.cuts) {
      writes.push_back(data_frame(1, ByteView(sent).subspan(at, n)));
      at += n;
    }
    RawPinger pinger;
    asio::co_spawn(io, pinger.run(node.address(), writes), asio::detached);
    ASSERT_TRUE(run_until(io, [&] { return !pinger.error.empty() || pinger.echoes(1).size() >= sent.size(); }));
    ASSERT_EQ(pinger.error, "");
    EXPECT_EQ(pinger.echoes(1), sent);
    EXPECT_LE(pinger.data_frames[1], c.most_frames) << "frames of echoes and the protocol's answer";
    EXPECT_FALSE(pinger.reset.count(1));
  }
}

// A connection's third ping stream at once is reset as it comes, its first
// two are answered, and a stream that ends makes room for another.
TEST(Ping, AConnectionHasAtMostTwoPingStreamsAtOnce) {
  asio::io_context io;
  PingNode node(io);
  const Bytes one = payloads(1, 9), two = payloads(1, 21), three = payloads(1, 33);
  std::vector<Bytes> writes;
  for (std::uint32_t id : {1, 3, 5}) {
    Bytes w = testing::RawPeer::open_stream(id, kProtocolId);
    append(w, data_frame(id, id == 1 ? one : id == 3 ? two : three));
    writes.push_back(std::move(w));
  }
  RawPinger pinger;
  asio::co_spawn(io, pinger.run(node.address(), writes), asio::detached);
  ASSERT_TRUE(run_until(io, [&] {
    return !pinger.error.empty() ||
           (pinger.echoes(1).size() >= kPayloadSize && pinger.echoes(3).size() >= kPayloadSize && pinger.reset.count(5));
  }));
  ASSERT_EQ(pinger.error, "");
  EXPECT_EQ(pinger.echoes(1), one);
  EXPECT_EQ(pinger.echoes(3), two);
  EXPECT_TRUE(pinger.echoes(5).empty());

  // Stream 1 ends cleanly (the node ends its side once its echo is
  // written); the next stream is taken in its place.
  auto write = [&](Bytes w) {
    asio::co_spawn(
        io, [&pinger, w]() -> asio::awaitable<void> { (void)co_await pinger.peer->write_raw(w); }, asio::detached);
  };
  write(data_frame(1, {}, yamux::kFin));
  ASSERT_TRUE(run_until(io, [&] { return pinger.ended.count(1) || pinger.reset.count(1); }));
  EXPECT_FALSE(pinger.reset.count(1));
  Bytes w = testing::RawPeer::open_stream(7, kProtocolId);
  append(w, data_frame(7, three));
  write(std::move(w));
  ASSERT_TRUE(run_until(io, [&] { return pinger.echoes(7).size() >= kPayloadSize || pinger.reset.count(7); }));
  EXPECT_EQ(pinger.echoes(7), three);
  EXPECT_FALSE(pinger.reset.count(7));
}

}  // namespace
}  // namespace kovra::p2p::ping
