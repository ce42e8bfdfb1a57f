// Honest gossip while a third peer floods the node in the middle: an
// honest node H and the node V publish to each other, one small message
// every 5 ms each way, while a raw peer writes gossipsub RPCs to V as
// fast as V takes them:
//   Arg 0: nothing (the idle figures),
//   Arg 1: forgeries, 64 a frame, each new and with a random signature,
//   Arg 2: unique, validly signed messages from three source ids.
// Every node runs on its own event-loop thread, as separate processes
// would. Counters: in_p50_us / in_p99_us (H's messages reaching V),
// own_p50_us / own_p99_us (V's own messages reaching H), flood_per_s
// (messages the flooder got onto the wire), checks_per_s (signatures V
// checked), seen_ids and seen_mib (V's seen cache by its accounting) and
// rss_mib (the process, after the run). BM_SeenCacheAtCap fills the seen
// cache alone to its cap.
// Run: build/release/bench/gossip/gossip_flood_bench
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <future>
#include <random>
#include <thread>

#include "p2p/gossipsub/codec.h"
#include "p2p/gossipsub/gossipsub.h"
#include "bench/gossip/forged_rpcs.h"
#include "p2p/gossipsub/message.h"
#include "process_memory.h"

namespace {

using namespace kovra::p2p;
namespace asio = boost::asio;

const std::string kTopic = "kovra-forward-pass";
constexpr auto kRun = std::chrono::seconds(8);
constexpr auto kPeriod = std::chrono::milliseconds(5);

std::uint64_t wall_micros() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

std::pair<double, double> percentiles(std::vector<std::uint64_t> v) {
  if (v.empty()) return {0, 0};
  std::sort(v.begin(), v.end());
  return {static_cast<double>(v[v.size() / 2]), static_cast<double>(v[std::min(v.size() - 1, v.size() * 99 / 100)])};
}

// An io_context on a thread of its own, from start() to stop().
struct Loop {
  void start() {
    thread = std::thread([this] {
      auto guard = asio::make_work_guard(io);
      io.run();
    });
  }
  void stop() {
    io.stop();
    if (thread.joinable()) thread.join();
  }
  template <typename F>
  auto on(F f) -> decltype(f()) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    asio::post(io, [&task] { task(); });
    return result.get();
  }
  asio::io_context io;
  std::thread thread;
};

// A gossipsub node that timestamps and times the small messages it gets.
struct Node {
  Node() : key(Ed25519Keypair::generate()), swarm(loop.io.get_executor(), key), gossip(swarm, key) {
    swarm.add_behaviour(gossip);
    (void)swarm.listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
    gossip.subscribe(kTopic);
    asio::co_spawn(loop.io, drain(), asio::detached);
    loop.start();
  }
  ~Node() { loop.stop(); }
  Multiaddr address() {
    return loop.on([this] { return swarm.listen_addresses().at(0).with_peer_id(swarm.local_peer_id()); });
  }
  asio::awaitable<void> drain() {
    for (;;) {
      while (swarm.poll_event()) {
      }
      while (auto e = gossip.poll()) {
        auto* m = std::get_if<gossipsub::ReceivedMessage>(&*e);
        if (!m || m->data.size() != 16 || m->data[8] != 'p') continue;
        std::uint64_t sent = 0;
        for (int i = 0; i < 8; ++i) sent = (sent << 8) | m->data[static_cast<std::size_t>(i)];
        if (measuring) latencies.push_back(wall_micros() - sent);
      }
      co_await swarm.waker().wait();
    }
  }
  // Publishes a timestamped message every kPeriod until stop.
  asio::awaitable<void> pace(const std::atomic<bool>& stop) {
    asio::steady_timer timer(loop.io);
    Bytes data(16, 'p');
    while (!stop.load()) {
      std::uint64_t now = wall_micros();
      for (int i = 7; i >= 0; --i, now >>= 8) data[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(now);
      (void)gossip.publish(kTopic, data);
      timer.expires_after(kPeriod);
      co_await timer.async_wait(asio::use_awaitable);
    }
  }

  Loop loop;
  Ed25519Keypair key;
  Swarm swarm;
  gossipsub::Gossipsub gossip;
  bool measuring = false;
  std::vector<std::uint64_t> latencies;  // on the node's thread only
};

// Writes RPCs made by next() on a gossipsub stream of its own to target.
struct Flooder {
  Flooder() : key(Ed25519Keypair::generate()), swarm(loop.io.get_executor(), key) { loop.start(); }
  ~Flooder() { loop.stop(); }
  asio::awaitable<void> flood(PeerId target, std::function<gossipsub::pb::RPC()> next) {
    std::vector<std::string> protocols = {std::string(gossipsub::kProtocolV11)};
    auto s = co_await swarm.open_stream(target, std::move(protocols));
    if (!s.ok()) co_return;
    while (!stop.load()) {
      const gossipsub::pb::RPC rpc = next();
      if (!(co_await s->stream->write_all(gossipsub::encode_frame(rpc))).ok()) co_return;
      written.fetch_add(static_cast<std::size_t>(rpc.publish_size()));
    }
  }
  Loop loop;
  Ed25519Keypair key;
  Swarm swarm;
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> written{0};
};

bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Forgeries that are all different, so none is refused by its digest.
std::function<gossipsub::pb::RPC()> forgeries() { return kovra::bench::forged_rpcs(kTopic, 1); }

// Signed ahead of time, so that signing does not limit the flood: enough
// for the whole run at the rate the node checks them.
std::function<gossipsub::pb::RPC()> unique_messages() {
  constexpr std::size_t kPool = 400'000;
  auto pool = std::make_shared<std::vector<gossipsub::pb::Message>>();
  pool->reserve(kPool);
  std::vector<std::thread> signers;
  std::vector<std::vector<gossipsub::pb::Message>> parts(std::max(1u, std::thread::hardware_concurrency()));
  for (std::size_t t = 0; t < parts.size(); ++t) {
    signers.emplace_back([&, t] {
      const Ed25519Keypair key = Ed25519Keypair::generate();
      const PeerId source = PeerId::from_public_key(key.public_key());
      for (std::size_t i = t; i < kPool; i += parts.size()) {
        parts[t].push_back(gossipsub::sign_message(key, source, kTopic, as_bytes("unique " + std::to_string(i)), i + 1));
      }
    });
  }
  for (auto& s : signers) s.join();
  // Interleaved, three sources at a time as a flooder with three ids would.
  for (std::size_t i = 0; pool->size() < kPool; ++i) {
    for (auto& p : parts) {
      if (i < p.size() && pool->size() < kPool) pool->push_back(std::move(p[i]));
    }
  }
  auto next = std::make_shared<std::size_t>(0);
  return [=] {
    gossipsub::pb::RPC rpc;
    for (int i = 0; i < 32 && *next < pool->size(); ++i) *rpc.add_publish() = (*pool)[(*next)++];
    return rpc;
  };
}

void BM_Flood(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  std::function<gossipsub::pb::RPC()> next;
  if (kind == 1) next = forgeries();
  if (kind == 2) next = unique_messages();
  const double rss_before = kovra::bench::rss_mib();
  Node victim, honest;
  Flooder flooder;
  const Multiaddr at = victim.address();
  honest.loop.on([&] { return honest.swarm.dial(at).ok(); });
  if (!wait_for([&] { return victim.loop.on([&] { return victim.gossip.mesh_peers(kTopic).size(); }) == 1; },
                std::chrono::seconds(20))) {
    state.SkipWithError("mesh did not form");
    return;
  }
  flooder.loop.on([&] { return flooder.swarm.dial(at).ok(); });
  const PeerId target = victim.loop.on([&] { return victim.swarm.local_peer_id(); });
  if (!wait_for([&] { return flooder.loop.on([&] { return flooder.swarm.is_connected(target); }); },
                std::chrono::seconds(20))) {
    state.SkipWithError("flooder did not connect");
    return;
  }
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    if (next) asio::co_spawn(flooder.loop.io, flooder.flood(target, next), asio::detached);
    // A second for the flood to reach its pace, then the measurement.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto checks_before = victim.loop.on([&] { return victim.gossip.signature_counts().verified; });
    const std::size_t written_before = flooder.written.load();
    victim.loop.on([&] { return victim.measuring = true; });
    honest.loop.on([&] { return honest.measuring = true; });
    asio::co_spawn(honest.loop.io, honest.pace(stop), asio::detached);
    asio::co_spawn(victim.loop.io, victim.pace(stop), asio::detached);
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kRun);
    stop = true;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    const auto checks = victim.loop.on([&] { return victim.gossip.signature_counts().verified; }) - checks_before;
    state.counters["flood_per_s"] = static_cast<double>(flooder.written.load() - written_before) / seconds;
    state.counters["checks_per_s"] = static_cast<double>(checks) / seconds;
    const auto [seen_ids, seen_bytes] = victim.loop.on(
        [&] { return std::pair(victim.gossip.seen().size(), victim.gossip.seen().memory_bytes()); });
    state.counters["seen_ids"] = static_cast<double>(seen_ids);
    state.counters["seen_mib"] = static_cast<double>(seen_bytes) / (1024.0 * 1024.0);
    flooder.stop = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto in = victim.loop.on([&] { return victim.latencies; });
    const auto own = honest.loop.on([&] { return honest.latencies; });
    const auto [in50, in99] = percentiles(in);
    const auto [own50, own99] = percentiles(own);
    state.counters["in_p50_us"] = in50;
    state.counters["in_p99_us"] = in99;
    state.counters["in_count"] = static_cast<double>(in.size());
    state.counters["own_p50_us"] = own50;
    state.counters["own_p99_us"] = own99;
    state.counters["own_count"] = static_cast<double>(own.size());
    state.counters["rss_mib"] = kovra::bench::rss_mib() - rss_before;
  }
}
BENCHMARK(BM_Flood)->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The seen cache filled to its cap with ids of the node's form (a base58
// peer id and a decimal sequence number), as a flood of unique messages
// fills it in 60 s: its accounting (seen_mib), what the process grew by
// (rss_mib) and the cost of one insert.
void BM_SeenCacheAtCap(benchmark::State& state) {
  const gossipsub::Config config;
  const PeerId source = PeerId::from_public_key(Ed25519Keypair::generate().public_key());
  const double rss_before = kovra::bench::rss_mib();
  auto seen = std::make_unique<gossipsub::SeenCache>(config.seen_ttl_ms, config.max_seen_messages);
  std::uint64_t seqno = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < config.max_seen_messages + config.max_seen_messages / 4; ++i) {
      ++seqno;
      seen->insert(gossipsub::message_id(source, seqno), 1'000 + seqno / 20'000);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(seqno));
  state.counters["seen_ids"] = static_cast<double>(seen->size());
  state.counters["seen_mib"] = static_cast<double>(seen->memory_bytes()) / (1024.0 * 1024.0);
  state.counters["rss_mib"] = kovra::bench::rss_mib() - rss_before;
}
BENCHMARK(BM_SeenCacheAtCap)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
