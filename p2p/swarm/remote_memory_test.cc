// What remote peers can make a node hold, tried through the real stack on
// loopback: raw peers that speak Noise and write their own Yamux frames,
// and peers of our own QUIC code, flood a node, whose accounting, output
// queues and honest connections are watched.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fstream>
#include <iostream>
#include <map>

#include "p2p/ping/ping.h"
#include "p2p/swarm/swarm.h"
#include "p2p/testing/raw_peer.h"
#include "p2p/transport/quic/transport.h"

namespace kovra::p2p {
namespace {

using testing::RawPeer;
using testing::RawPeerOptions;
using yamux::FrameType;
using yamux::Header;

constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kFirstWindow = 256 * 1024;

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

template <typename F>
bool run_until(asio::io_context& io, F done, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < end) io.run_for(std::chrono::milliseconds(5));
  return done();
}

// Takes streams of "/test/sink" and holds them without ever reading.
class Sink : public Behaviour {
 public:
  std::vector<std::string> inbound_protocols() const override { return {"/test/sink"}; }
  void on_inbound_stream(const ConnectionInfo&, const std::string&, std::shared_ptr<AsyncStream> s) override {
    held.push_back(std::move(s));
  }
  std::vector<std::shared_ptr<AsyncStream>> held;
};

// A raw peer's flood: opens streams of one protocol and pushes data on
// them as far as the node's credit goes, reads all the node sends and
// credits none of it (the node's echoes stall), counts RSTs.
struct CreditFlood {
  CreditFlood(asio::io_context& io, std::string protocol) : io(io), protocol(std::move(protocol)), woken(io.get_executor()) {}

  asio::awaitable<void> run(Multiaddr node, std::size_t streams, RawPeerOptions options = {}) {
    auto dialed = co_await RawPeer::dial(io.get_executor(), node, options);
    if (!dialed.ok()) {
      error = dialed.error().message();
      co_return;
    }
    peer = std::move(dialed).value();
    Bytes opening;
    for (std::uint32_t i = 0; i < streams; ++i) {
      const std::uint32_t id = 2 * i + 1;
      append(opening, RawPeer::open_stream(id, protocol));
      credit[id] = kFirstWindow - RawPeer::propose(protocol).size();
    }
    if (!(co_await peer->write_raw(opening)).ok()) co_return;
    asio::co_spawn(io, read_all(), asio::detached);
    const Bytes chunk(16 * 1024, 0xee);
    while (!stop && !closed) {
      Bytes batch;
      for (auto& [id, left] : credit) {
        const std::size_t n = std::min(left, chunk.size());
        if (n == 0) continue;
        Header{0, FrameType::kData, 0, id, static_cast<std::uint32_t>(n)}.encode(batch);
        append(batch, ByteView(chunk).first(n));
        left -= n;
        sent[id] += n;
        pushed += n;
        if (batch.size() >= 256 * 1024) break;
      }
      if (batch.empty()) {
        idle = true;
        co_await woken.wait();
        idle = false;
        continue;
      }
      if (!(co_await peer->write_raw(batch)).ok()) break;
    }
  }

  asio::awaitable<void> read_all() {
    for (;;) {
      auto f = co_await peer->read_frame();
      if (!f.ok()) {
        closed = true;
        woken.notify();
        co_return;
      }
      const Header& h = f->header;
      if (h.flags & yamux::kRst) {
        // What went to a refused stream was dropped, not held.
        ++resets;
        credit.erase(h.stream_id);
        pushed -= sent[h.stream_id];
        sent.erase(h.stream_id);
      } else if (h.type == FrameType::kWindowUpdate && credit.count(h.stream_id)) {
        credit[h.stream_id] += h.length;
        woken.notify();
      }
    }
  }

  bool out_of_credit() const { return idle; }

  asio::io_context& io;
  std::string protocol;
  std::unique_ptr<RawPeer> peer;
  std::map<std::uint32_t, std::size_t> credit;
  std::map<std::uint32_t, std::size_t> sent;
  Signal woken;
  // Sent on streams the node took.
  std::size_t pushed = 0;
  std::size_t resets = 0;
  bool idle = false;
  bool closed = false;
  bool stop = false;
  std::string error;
};

struct Node {
  explicit Node(asio::io_context& io, SwarmConfig config = {}, ping::Config ping_config = {})
      : swarm(io.get_executor(), Ed25519Keypair::generate(), config), ping(swarm, ping_config) {
    swarm.add_behaviour(ping);
    swarm.add_behaviour(sink);
  }
  Multiaddr listen() {
    EXPECT_TRUE(swarm.listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")).ok());
    return swarm.listen_addresses().at(0);
  }
  std::optional<ConnectionId> connection_of(const PeerId& peer) const {
    for (const auto& c : swarm.connections()) {
      if (c.peer == peer) return c.id;
    }
    return std::nullopt;
  }
  Swarm swarm;
  ping::Ping ping;
  Sink sink;
};

// Pings the node every 100 ms and counts the answers.
struct HonestPeer {
  explicit HonestPeer(asio::io_context& io)
      : swarm(io.get_executor(), Ed25519Keypair::generate()), ping(swarm, ping::Config{std::chrono::milliseconds(100), std::chrono::seconds(20)}) {
    swarm.add_behaviour(ping);
  }
  void poll() {
    while (auto e = ping.poll()) (e->rtt ? answered : failed) += 1;
  }
  Swarm swarm;
  ping::Ping ping;
  int answered = 0;
  int failed = 0;
};

// Sixty-four ping streams that push data and never credit the echoes: each
// echo handler stalls in its write with what it received, and the node
// holds at most what it reserved for the connection. The flood is held
// back by credit while the connection lives on and an honest peer's pings
// are still answered.
TEST(RemoteMemory, PingStreamsThatNeverTakeTheirEchoesHoldOnlyWhatWasReserved) {
  asio::io_context io;
  // Ping itself takes two streams of a connection; the buffers are what
  // this is about, so let all 64 in.
  ping::Config echo_all;
  echo_all.max_inbound_streams_per_connection = 64;
  Node node(io, SwarmConfig{}, echo_all);
  const Multiaddr addr = node.listen();
  HonestPeer honest(io);
  ASSERT_TRUE(honest.swarm.dial(addr).ok());
  ASSERT_TRUE(run_until(io, [&] { return honest.swarm.is_connected(node.swarm.local_peer_id()); }));

  const std::size_t rss_before = resident_bytes();
  CreditFlood flood(io, std::string(ping::kProtocolId));
  asio::co_spawn(io, flood.run(addr, 64), asio::detached);
  int answered_when_stalled = -1;
  ASSERT_TRUE(run_until(io, [&] {
    honest.poll();
    if (!flood.out_of_credit()) {
      answered_when_stalled = -1;
    } else if (answered_when_stalled < 0) {
      answered_when_stalled = honest.answered;
    }
    // Stalled for as long as two honest pings took: no credit came back.
    return !flood.error.empty() || flood.closed || (answered_when_stalled >= 0 && honest.answered >= answered_when_stalled + 2);
  })) << "the flood still had credit after " << flood.pushed << " bytes";
  ASSERT_EQ(flood.error, "");
  EXPECT_FALSE(flood.closed) << "back-pressure, not a closed connection";
  const std::size_t per_connection = SwarmConfig{}.remote_memory.per_connection;
  EXPECT_LE(flood.pushed, per_connection);
  EXPECT_GE(flood.pushed, 64 * (kFirstWindow - 64)) << "every stream got its first window";
  const auto& all = node.swarm.remote_memory().in_all();
  EXPECT_LE(all.peak(), per_connection + kFirstWindow) << "the honest connection's ping streams count too";
  EXPECT_EQ(honest.failed, 0);
  const std::size_t grown = resident_bytes() - std::min(resident_bytes(), rss_before);
  std::cout << "flood held " << flood.pushed << " bytes, accounted peak " << all.peak() << ", RSS +" << grown / kMiB
            << " MiB\n";
  // Generous: a sanitizer build keeps up to 256 MiB of freed blocks in
  // quarantine. Without the accounting this connection alone took a GiB.
  EXPECT_LT(grown, 640 * kMiB);
}

// A peer that sends PINGs without end and never reads: the node stops
// reading it once its answers pile up, so its output stays bounded, and an
// honest peer on the same node is still answered all along.
TEST(RemoteMemory, PingsFromAPeerThatNeverReadsLeaveTheOutputBounded) {
  asio::io_context io;
  Node node(io);
  const Multiaddr addr = node.listen();
  HonestPeer honest(io);
  ASSERT_TRUE(honest.swarm.dial(addr).ok());
  ASSERT_TRUE(run_until(io, [&] { return honest.swarm.is_connected(node.swarm.local_peer_id()); }));

  std::unique_ptr<RawPeer> peer;
  std::size_t written = 0;
  auto last_progress = std::chrono::steady_clock::now();
  bool failed = false;
  constexpr std::size_t kEnough = 128 * kMiB;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto dialed = co_await RawPeer::dial(io.get_executor(), addr, RawPeerOptions{.receive_buffer = 4096, .send_buffer = 4096});
    if (!dialed.ok()) {
      failed = true;
      co_return;
    }
    peer = std::move(dialed).value();
    Bytes pings;
    for (std::uint32_t i = 0; i < 4096; ++i) Header{0, FrameType::kPing, yamux::kSyn, 0, i}.encode(pings);
    while (written < kEnough) {
      if (!(co_await peer->write_raw(pings)).ok()) break;
      written += pings.size();
      last_progress = std::chrono::steady_clock::now();
    }
  }, asio::detached);
  std::size_t most_queued = 0;
  int answered_at_start = -1;
  ASSERT_TRUE(run_until(io, [&] {
    honest.poll();
    if (!peer) return failed;
    if (answered_at_start < 0) answered_at_start = honest.answered;
    if (auto id = node.connection_of(peer->local_peer())) most_queued = std::max(most_queued, node.swarm.queued_output(*id));
    const bool stalled = std::chrono::steady_clock::now() - last_progress > std::chrono::seconds(2);
    return written >= kEnough || (stalled && honest.answered >= answered_at_start + 3);
  }));
  ASSERT_FALSE(failed);
  EXPECT_LT(written, kEnough) << "the node kept reading a peer that reads nothing";
  std::cout << "the peer got " << written << " bytes of PINGs in; most output queued " << most_queued << "\n";
  EXPECT_LE(most_queued, 2 * kMiB);
  EXPECT_GE(honest.answered, answered_at_start + 3);
  EXPECT_EQ(honest.failed, 0);
}

// Several connections, two of them from one peer, each pushing as much as
// it may on streams the node never reads: the node's total, each peer's
// and each connection's stay within their limits, streams beyond are
// refused with RST, and everything is given back once the peers leave.
TEST(RemoteMemory, ConnectionsTogetherStayWithinTheLimitsInAllAndPerPeer) {
  asio::io_context io;
  SwarmConfig config;
  config.remote_memory = RemoteMemoryLimits{.in_all = 5 * kMiB, .per_peer = 3 * kMiB, .per_connection = 2 * kMiB};
  Node node(io, config);
  const Multiaddr addr = node.listen();
  const Ed25519Keypair twice = Ed25519Keypair::generate();
  std::vector<std::unique_ptr<CreditFlood>> floods;
  for (int i = 0; i < 4; ++i) {
    floods.push_back(std::make_unique<CreditFlood>(io, "/test/sink"));
    RawPeerOptions options;
    if (i < 2) options.identity = twice;
    asio::co_spawn(io, floods.back()->run(addr, 16, options), asio::detached);
  }
  ASSERT_TRUE(run_until(io, [&] {
    return std::all_of(floods.begin(), floods.end(), [](const auto& f) {
      return !f->error.empty() || f->closed || (f->peer && f->out_of_credit());
    });
  }));
  std::size_t pushed = 0, resets = 0;
  for (const auto& f : floods) {
    ASSERT_EQ(f->error, "");
    EXPECT_FALSE(f->closed);
    EXPECT_LE(f->pushed, 2 * kMiB);
    pushed += f->pushed;
    resets += f->resets;
  }
  EXPECT_LE(floods[0]->pushed + floods[1]->pushed, 3 * kMiB);
  EXPECT_LE(pushed, 5 * kMiB);
  EXPECT_GE(resets, 4u * 16u - 5u * kMiB / kFirstWindow);
  const auto& memory = node.swarm.remote_memory();
  EXPECT_LE(memory.in_all().peak(), 5 * kMiB);
  EXPECT_GT(memory.in_all().refusals(), 0u);
  auto shared = memory.peer_scope(floods[0]->peer->local_peer());
  ASSERT_NE(shared, nullptr);
  EXPECT_LE(shared->peak(), 3 * kMiB);
  shared.reset();

  for (auto& f : floods) {
    f->stop = true;
    f->peer->reset();
  }
  node.sink.held.clear();
  ASSERT_TRUE(run_until(io, [&] { return node.swarm.connections().empty() && memory.in_all().used() == 0; }));
}

// Many made-up peer ids from one address, each pushing on streams the node
// never reads, hold no more than that address's share together: their
// streams past it are refused with RST, as when the total is full. A peer
// from another address then still has every stream it opens taken.
TEST(RemoteMemory, PeersFromOneAddressHoldAtMostItsShare) {
  asio::io_context io;
  SwarmConfig config;
  // The crowd alone could fill the total: what it leaves is the share's
  // doing.
  config.remote_memory.in_all = 5 * kMiB;
  config.remote_memory.per_address = 2 * kMiB;
  Node node(io, config);
  const Multiaddr addr = node.listen();
  const auto flood_from = [&](std::vector<std::unique_ptr<CreditFlood>>& floods, const char* source, int peers,
                              std::size_t streams) {
    for (int i = 0; i < peers; ++i) {
      floods.push_back(std::make_unique<CreditFlood>(io, "/test/sink"));
      RawPeerOptions options;
      options.source = asio::ip::make_address(source);
      asio::co_spawn(io, floods.back()->run(addr, streams, options), asio::detached);
    }
  };
  const auto all_stalled = [](const std::vector<std::unique_ptr<CreditFlood>>& floods) {
    return std::all_of(floods.begin(), floods.end(), [](const auto& f) {
      return !f->error.empty() || f->closed || (f->peer && f->out_of_credit());
    });
  };

  std::vector<std::unique_ptr<CreditFlood>> crowd;
  flood_from(crowd, "127.0.0.2", 6, 4);
  ASSERT_TRUE(run_until(io, [&] { return all_stalled(crowd); }));
  std::size_t pushed = 0, resets = 0;
  for (const auto& f : crowd) {
    ASSERT_EQ(f->error, "");
    EXPECT_FALSE(f->closed) << "streams refused, not the connection";
    pushed += f->pushed;
    resets += f->resets;
  }
  EXPECT_LE(pushed, 2 * kMiB);
  EXPECT_GE(resets, 6u * 4u - 2 * kMiB / kFirstWindow);
  const auto& memory = node.swarm.remote_memory();
  auto share = memory.address_scope(Bytes{127, 0, 0, 2});
  ASSERT_NE(share, nullptr);
  EXPECT_LE(share->peak(), 2 * kMiB);
  EXPECT_GT(share->refusals(), 0u);
  EXPECT_EQ(memory.in_all().refusals(), 0u);
  share.reset();

  std::vector<std::unique_ptr<CreditFlood>> newcomer;
  flood_from(newcomer, "127.0.0.3", 1, 8);
  ASSERT_TRUE(run_until(io, [&] { return all_stalled(newcomer); }));
  ASSERT_EQ(newcomer[0]->error, "");
  EXPECT_EQ(newcomer[0]->resets, 0u) << "the crowd's share left room for a peer elsewhere";
  EXPECT_GE(newcomer[0]->pushed, 8 * (kFirstWindow - 64));

  for (auto* floods : {&crowd, &newcomer}) {
    for (auto& f : *floods) {
      f->stop = true;
      f->peer->reset();
    }
  }
  node.sink.held.clear();
  // A connection that is gone from the list may still be closing, its
  // scope held until it ends: wait for the share to go with the last one.
  ASSERT_TRUE(run_until(io, [&] {
    return node.swarm.connections().empty() && memory.in_all().used() == 0 &&
           memory.address_scope(Bytes{127, 0, 0, 2}) == nullptr;
  }));
  EXPECT_EQ(memory.address_scope(Bytes{127, 0, 0, 2}), nullptr);
}

// A peer that never answers the streams the node opens to it (here the
// node's pings) makes the node hold nothing for them: a stream of ours
// reserves its window only once the peer answers on it.
TEST(RemoteMemory, OwnStreamsToAPeerThatNeverAnswersHoldNothing) {
  asio::io_context io;
  Node node(io, SwarmConfig{}, ping::Config{std::chrono::milliseconds(100), std::chrono::milliseconds(500)});
  const Multiaddr addr = node.listen();
  std::unique_ptr<RawPeer> silent;
  bool failed = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto dialed = co_await RawPeer::dial(io.get_executor(), addr);
    if (dialed.ok()) {
      silent = std::move(dialed).value();
    } else {
      failed = true;
    }
  }, asio::detached);
  int unanswered = 0;
  ASSERT_TRUE(run_until(io, [&] {
    while (auto e = node.ping.poll()) {
      if (silent && e->peer == silent->local_peer() && !e->rtt) ++unanswered;
    }
    return failed || unanswered >= 1;
  }));
  ASSERT_FALSE(failed);
  EXPECT_EQ(node.swarm.remote_memory().in_all().peak(), 0u);
}

// A peer of our own QUIC code that opens streams of "/test/sink", proposes
// the protocol and pushes data on each, all of it at once. The node never
// reads those streams, so what it acknowledged on one it took is what it
// holds; a stream it refused is stopped.
struct QuicFlood {
  explicit QuicFlood(asio::io_context& io) : io(io) {}
  // The socket's connections hold it; shutting it down lets go of all.
  ~QuicFlood() {
    if (transport) transport->shut_down();
  }

  asio::awaitable<void> run(Multiaddr node, PeerId node_id, std::size_t streams, std::size_t per_stream,
                            std::optional<Ed25519Keypair> identity = std::nullopt) {
    const Ed25519Keypair key = identity ? *identity : Ed25519Keypair::generate();
    peer = PeerId::from_public_key(key.public_key());
    auto tls = quic::TlsContext::create(key);
    auto bound = tls.ok() ? quic::Transport::bind(io.get_executor(), *tls,
                                                  quic::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0), false)
                          : Result<std::shared_ptr<quic::Transport>>(tls.error());
    if (!bound.ok()) {
      error = bound.error().message();
      co_return;
    }
    transport = *bound;
    transport->start([](std::shared_ptr<quic::QuicConnection>) {});
    auto dialed = co_await transport->dial(*quic::quic_target(node), node_id);
    if (!dialed.ok()) {
      error = dialed.error().message();
      co_return;
    }
    connection = *dialed;
    connection->start([](std::shared_ptr<AsyncStream> s) { s->reset(); }, [this](const Error&) { closed = true; });
    payload = RawPeer::propose("/test/sink");
    payload.resize(per_stream, 0xee);
    for (std::size_t i = 0; i < streams; ++i) {
      auto s = connection->open_stream();
      if (!s.ok()) {
        error = s.error().message();
        co_return;
      }
      auto stream = std::static_pointer_cast<quic::QuicStream>(*s);
      pushing.push_back(stream);
      // Below the writer's own bound, so all of it is handed over at once.
      if (!(co_await stream->write_all(payload)).ok()) error = "write failed";
    }
    started = true;
  }

  // Bytes the node acknowledged on streams it did not refuse.
  std::size_t held() const {
    std::size_t n = 0;
    for (const auto& s : pushing) {
      if (!refused(*s)) n += payload.size() - connection->core().stream_buffered(s->id());
    }
    return n;
  }
  bool refused(const quic::QuicStream& s) const { return connection->core().stream_write_closed(s.id()); }
  std::size_t refusals() const {
    return static_cast<std::size_t>(
        std::count_if(pushing.begin(), pushing.end(), [&](const auto& s) { return refused(*s); }));
  }
  // Every stream refused, or out of credit with all it sent acknowledged.
  bool settled() const {
    if (closed || !error.empty()) return true;
    if (!started) return false;
    const quic::Connection& core = connection->core();
    return std::all_of(pushing.begin(), pushing.end(), [&](const auto& s) {
      return refused(*s) ||
             (core.stream_send_credit(s->id()) == 0 && core.stream_buffered(s->id()) == core.stream_unsent(s->id()));
    });
  }

  asio::io_context& io;
  std::optional<PeerId> peer;
  std::shared_ptr<quic::Transport> transport;
  std::shared_ptr<quic::QuicConnection> connection;
  std::vector<std::shared_ptr<quic::QuicStream>> pushing;
  Bytes payload;
  bool started = false;
  bool closed = false;
  std::string error;
};

Multiaddr listen_quic(Swarm& swarm) {
  const auto id = swarm.listen(*Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1"));
  EXPECT_TRUE(id.ok());
  for (const auto& a : swarm.listen_addresses()) {
    if (a.to_string().find("quic-v1") != std::string::npos) return a;
  }
  ADD_FAILURE() << "no QUIC listen address";
  return Multiaddr();
}

// A QUIC connection whose streams the node never reads: each stream the
// node takes is held to the first window it reserved before granting it,
// the streams past the connection's share are refused, the accounting
// covers everything the peer got acknowledged, and an honest peer's pings
// over QUIC are answered all along.
TEST(RemoteMemory, QuicStreamsThatAreNeverReadHoldOnlyWhatWasReserved) {
  asio::io_context io;
  Node node(io);
  const Multiaddr addr = listen_quic(node.swarm);
  HonestPeer honest(io);
  ASSERT_TRUE(honest.swarm.dial(addr).ok());
  ASSERT_TRUE(run_until(io, [&] { return honest.swarm.is_connected(node.swarm.local_peer_id()); }));

  const std::size_t rss_before = resident_bytes();
  const std::size_t per_connection = SwarmConfig{}.remote_memory.per_connection;
  const std::size_t streams = per_connection / kFirstWindow + 32;
  QuicFlood flood(io);
  asio::co_spawn(io, flood.run(addr, node.swarm.local_peer_id(), streams, 2 * kFirstWindow), asio::detached);
  ASSERT_TRUE(run_until(io, [&] {
    honest.poll();
    return flood.settled();
  })) << "held " << flood.held() << " with " << flood.refusals() << " refused";
  ASSERT_EQ(flood.error, "");
  // For as long as two honest pings take, nothing more goes through.
  const std::size_t held = flood.held();
  const int answered = honest.answered;
  ASSERT_TRUE(run_until(io, [&] {
    honest.poll();
    return honest.answered >= answered + 2 || flood.closed;
  }));
  EXPECT_FALSE(flood.closed) << "back-pressure and refused streams, not a closed connection";
  EXPECT_EQ(flood.held(), held);
  const auto& all = node.swarm.remote_memory().in_all();
  EXPECT_GE(all.used(), held) << "the node holds more than it counts";
  EXPECT_LE(all.peak(), per_connection + kFirstWindow) << "the honest connection's ping streams count too";
  EXPECT_GE(flood.refusals(), streams - per_connection / kFirstWindow);
  EXPECT_LE(held, (streams - flood.refusals()) * kFirstWindow);
  EXPECT_EQ(honest.failed, 0);
  const std::size_t grown = resident_bytes() - std::min(resident_bytes(), rss_before);
  std::cout << "the QUIC flood held " << held << " bytes on " << streams - flood.refusals() << " streams, "
            << flood.refusals() << " refused; accounted peak " << all.peak() << ", RSS +" << grown / kMiB << " MiB\n";
  // Generous: the flood's own send buffers are in this process too, and a
  // sanitizer build keeps freed blocks in quarantine.
  EXPECT_LT(grown, 512 * kMiB);
}

// Several QUIC connections, two of them from one peer, each pushing on
// streams the node never reads: what they hold stays within the node's
// limits in all, per peer and per connection, and all of it is given back
// once they leave.
TEST(RemoteMemory, QuicConnectionsTogetherStayWithinTheLimitsInAllAndPerPeer) {
  asio::io_context io;
  SwarmConfig config;
  config.remote_memory = RemoteMemoryLimits{.in_all = 5 * kMiB, .per_peer = 3 * kMiB, .per_connection = 2 * kMiB};
  Node node(io, config);
  const Multiaddr addr = listen_quic(node.swarm);
  const Ed25519Keypair twice = Ed25519Keypair::generate();
  std::vector<std::unique_ptr<QuicFlood>> floods;
  for (int i = 0; i < 4; ++i) {
    floods.push_back(std::make_unique<QuicFlood>(io));
    std::optional<Ed25519Keypair> identity;
    if (i < 2) identity = twice;
    asio::co_spawn(io, floods.back()->run(addr, node.swarm.local_peer_id(), 16, 2 * kFirstWindow, identity),
                   asio::detached);
  }
  ASSERT_TRUE(run_until(io, [&] {
    return std::all_of(floods.begin(), floods.end(), [](const auto& f) { return f->settled(); });
  }));
  std::size_t held = 0, refused = 0;
  for (const auto& f : floods) {
    ASSERT_EQ(f->error, "");
    EXPECT_FALSE(f->closed);
    EXPECT_LE(f->held(), 2 * kMiB);
    held += f->held();
    refused += f->refusals();
  }
  EXPECT_LE(floods[0]->held() + floods[1]->held(), 3 * kMiB);
  EXPECT_LE(held, 5 * kMiB);
  EXPECT_GE(refused, 4u * 16u - 5u * kMiB / kFirstWindow);
  const auto& memory = node.swarm.remote_memory();
  EXPECT_GE(memory.in_all().used(), held);
  EXPECT_LE(memory.in_all().peak(), 5 * kMiB);
  auto shared = memory.peer_scope(*floods[0]->peer);
  ASSERT_NE(shared, nullptr);
  EXPECT_LE(shared->peak(), 3 * kMiB);
  shared.reset();

  for (auto& f : floods) f->connection->close();
  node.sink.held.clear();
  ASSERT_TRUE(run_until(io, [&] { return node.swarm.connections().empty() && memory.in_all().used() == 0; }));
}

}  // namespace
}  // namespace kovra::p2p
