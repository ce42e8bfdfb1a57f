// What remote peers can make a node hold, tried through the real stack on
// loopback: raw peers that speak Noise and write their own Yamux frames
// flood a node, whose accounting, output queues and honest connections
// are watched.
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
  Node node(io);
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

}  // namespace
}  // namespace kovra::p2p
