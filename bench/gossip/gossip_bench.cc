// Gossip throughput and end-to-end latency for 1 KiB signed messages
// through a line of three nodes (publisher - relay - subscriber): once with
// our nodes, each on its own event-loop thread as separate processes would
// be, and once with js-libp2p gossipsub nodes (interop/gossip_peer.mjs,
// needs `npm ci` in interop/), in the same run.
//
// Counters: msgs_per_s (delivered at the far end), p50_us and p99_us
// (publish to delivery), loop_us_a/b/c (event-loop CPU per message of the
// publisher, relay and subscriber). BM_VerifyMessage and BM_SignMessage time the
// per-message signature work alone. Run: build/release/bench/gossip/gossip_bench
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <ctime>
#include <future>
#include <pthread.h>
#include <thread>

#include "js_peer.h"
#include "p2p/gossipsub/codec.h"
#include "p2p/gossipsub/gossipsub.h"

namespace {

using namespace kovra::p2p;
namespace asio = boost::asio;
namespace json = boost::json;

const std::string kTopic = "kovra-forward-pass";
constexpr std::size_t kMessageSize = 1024;

std::uint64_t wall_micros() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

void put_u64(Bytes& b, std::uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
}
std::uint64_t get_u64(const Bytes& b) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | b[static_cast<std::size_t>(i)];
  return v;
}

std::pair<double, double> percentiles(std::vector<std::uint64_t> v) {
  if (v.empty()) return {0, 0};
  std::sort(v.begin(), v.end());
  return {static_cast<double>(v[v.size() / 2]), static_cast<double>(v[std::min(v.size() - 1, v.size() * 99 / 100)])};
}

// One node with its own io_context and thread.
struct Node {
  explicit Node(gossipsub::Config config)
      : key(Ed25519Keypair::generate()), swarm(io.get_executor(), key), gossip(swarm, key, config) {
    swarm.add_behaviour(gossip);
    (void)swarm.listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
    gossip.subscribe(kTopic);
    asio::co_spawn(io, drain(), asio::detached);
  }
  ~Node() {
    io.stop();
    if (thread.joinable()) thread.join();
  }
  void start() {
    thread = std::thread([this] {
      auto guard = asio::make_work_guard(io);
      io.run();
    });
    if (pthread_getcpuclockid(thread.native_handle(), &cpu_clock) != 0) cpu_clock = 0;
  }
  // CPU time the node's event-loop thread has used, in microseconds.
  double loop_cpu_us() const {
    timespec ts{};
    if (cpu_clock == 0 || clock_gettime(cpu_clock, &ts) != 0) return 0;
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
  }
  // Runs f on the node's thread and waits for its result.
  template <typename F>
  auto on(F f) -> decltype(f()) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    asio::post(io, [&task] { task(); });
    return result.get();
  }
  Multiaddr address() { return swarm.listen_addresses().at(0).with_peer_id(swarm.local_peer_id()); }

  asio::awaitable<void> drain() {
    for (;;) {
      while (swarm.poll_event()) {
      }
      for (;;) {
        auto e = gossip.poll();
        if (!e) break;
        if (auto* m = std::get_if<gossipsub::ReceivedMessage>(&*e)) {
          if (m->data.size() >= 8) latencies.push_back(wall_micros() - get_u64(m->data));
          last_receipt_us = wall_micros();
          received.fetch_add(1, std::memory_order_release);
        }
      }
      co_await swarm.waker().wait();
    }
  }

  asio::io_context io;
  Ed25519Keypair key;
  Swarm swarm;
  gossipsub::Gossipsub gossip;
  std::thread thread;
  clockid_t cpu_clock = 0;
  std::atomic<std::size_t> received{0};
  std::vector<std::uint64_t> latencies;  // touched on the node's thread only
  std::uint64_t last_receipt_us = 0;
};

bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Publishes count messages on a's thread, keeping at most window of them
// not yet delivered at the far end.
asio::awaitable<void> publish_paced(Node& a, const std::atomic<std::size_t>& delivered, std::size_t base,
                                    std::size_t count, std::size_t window, std::atomic<std::size_t>& failures) {
  asio::steady_timer timer(a.io);
  Bytes data(kMessageSize, 0x5a);
  for (std::size_t i = 0; i < count;) {
    const std::size_t done = delivered.load(std::memory_order_acquire) - base;
    if (i - done >= window) {
      timer.expires_after(std::chrono::microseconds(50));
      co_await timer.async_wait(asio::use_awaitable);
      continue;
    }
    put_u64(data, wall_micros());
    data[8] = static_cast<std::uint8_t>(i);
    data[9] = static_cast<std::uint8_t>(i >> 8);
    data[10] = static_cast<std::uint8_t>(i >> 16);
    if (!a.gossip.publish(kTopic, data).ok()) failures.fetch_add(1);
    ++i;
    // Let the writes go out every few publishes.
    if (i % 32 == 0) co_await asio::post(a.io, asio::use_awaitable);
  }
}

// What one received message costs its checker, and what publishing costs
// the signer: the two bounds on the line's rate.
void BM_VerifyMessage(benchmark::State& state) {
  const Ed25519Keypair key = Ed25519Keypair::generate();
  const PeerId self = PeerId::from_public_key(key.public_key());
  const Bytes data(kMessageSize, 0x5a);
  const gossipsub::pb::Message m = gossipsub::sign_message(key, self, kTopic, data, 1);
  for (auto _ : state) {
    auto v = gossipsub::verify_message(m, 65'536);
    if (!v.ok()) state.SkipWithError("message did not verify");
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VerifyMessage)->Unit(benchmark::kMicrosecond);

void BM_SignMessage(benchmark::State& state) {
  const Ed25519Keypair key = Ed25519Keypair::generate();
  const PeerId self = PeerId::from_public_key(key.public_key());
  const Bytes data(kMessageSize, 0x5a);
  std::uint64_t seqno = 0;
  for (auto _ : state) benchmark::DoNotOptimize(gossipsub::sign_message(key, self, kTopic, data, ++seqno));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SignMessage)->Unit(benchmark::kMicrosecond);

// The router's own work per message, without sockets or signature checks:
// the publisher signing and flooding to one peer, and a relay taking
// already checked messages from one peer and forwarding them to another.
// Both include encoding the outgoing frame, as the node does, and a
// heartbeat every 1,000 simulated ms at 17 messages per ms, so the caches
// grow and expire as they do in the line above.
gossipsub::pb::RPC subscription_rpc() {
  gossipsub::pb::RPC rpc;
  auto* sub = rpc.add_subscriptions();
  sub->set_subscribe(true);
  sub->set_topic_id(kTopic);
  return rpc;
}

struct RouterClock {
  std::uint64_t now = 1000;
  std::uint64_t ticks = 0;
  void advance(gossipsub::Router& r) {
    if (++ticks % 17 == 0) ++now;
    if (r.next_heartbeat_ms() <= now) r.heartbeat(now);
  }
};

std::size_t drain_encoded(gossipsub::Router& r) {
  std::size_t bytes = 0;
  Bytes frame;
  while (auto out = r.poll_outbound()) {
    frame.clear();
    out->append_frame(frame);
    bytes += frame.size();
  }
  while (r.poll_event()) {
  }
  return bytes;
}

void BM_RouterPublish(benchmark::State& state) {
  gossipsub::Config config;
  gossipsub::Router router(Ed25519Keypair::generate(), config, 1, 1, 1000);
  const PeerId peer = PeerId::from_public_key(Ed25519Keypair::generate().public_key());
  router.add_peer(peer, gossipsub::Version::kV12, true);
  router.subscribe(kTopic, 1000);
  router.handle_rpc(peer, subscription_rpc(), 1000);
  drain_encoded(router);
  RouterClock clock;
  Bytes data(kMessageSize, 0x5a);
  for (auto _ : state) {
    clock.advance(router);
    if (!router.publish(kTopic, data, clock.now).ok()) state.SkipWithError("publish failed");
    benchmark::DoNotOptimize(drain_encoded(router));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RouterPublish)->Unit(benchmark::kMicrosecond)->Iterations(60'000);

void BM_RouterRelay(benchmark::State& state) {
  gossipsub::Config config;
  gossipsub::Router router(Ed25519Keypair::generate(), config, 1, 1, 1000);
  const Ed25519Keypair source_key = Ed25519Keypair::generate();
  const PeerId source = PeerId::from_public_key(source_key.public_key());
  const PeerId next = PeerId::from_public_key(Ed25519Keypair::generate().public_key());
  router.add_peer(source, gossipsub::Version::kV12, false);
  router.add_peer(next, gossipsub::Version::kV12, false);
  router.subscribe(kTopic, 1000);
  router.handle_rpc(source, subscription_rpc(), 1000);
  router.handle_rpc(next, subscription_rpc(), 1000);
  drain_encoded(router);
  // One real signature, reused: the verdict is handed in as if a checker
  // had passed it, which is how the node calls the router.
  gossipsub::pb::Message m = gossipsub::sign_message(source_key, source, kTopic, Bytes(kMessageSize, 0x5a), 1);
  RouterClock clock;
  std::uint64_t seqno = 1;
  std::vector<std::optional<gossipsub::Verified>> verdicts(1);
  for (auto _ : state) {
    clock.advance(router);
    ++seqno;
    std::string seq(8, '\0');
    for (int i = 7, v = 0; i >= 0; --i, ++v) seq[static_cast<std::size_t>(i)] = static_cast<char>(seqno >> (8 * v));
    gossipsub::pb::RPC rpc;
    *rpc.add_publish() = m;
    rpc.mutable_publish(0)->set_seqno(seq);
    verdicts[0] = gossipsub::Verified{source, seqno, gossipsub::message_id(source, seqno)};
    router.handle_rpc(source, std::move(rpc), clock.now, verdicts);
    benchmark::DoNotOptimize(drain_encoded(router));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RouterRelay)->Unit(benchmark::kMicrosecond)->Iterations(60'000);

void BM_CppLine(benchmark::State& state) {
  gossipsub::Config config;
  config.verification_threads = static_cast<std::size_t>(state.range(0));
  Node a(config), b(config), c(config);
  (void)a.swarm.dial(b.address());
  (void)c.swarm.dial(b.address());
  a.start();
  b.start();
  c.start();
  const auto meshed = [&] {
    return a.on([&] { return a.gossip.mesh_peers(kTopic).size(); }) == 1 &&
           c.on([&] { return c.gossip.mesh_peers(kTopic).size(); }) == 1 &&
           b.on([&] { return b.gossip.mesh_peers(kTopic).size(); }) == 2;
  };
  if (!wait_for(meshed, std::chrono::seconds(20))) {
    state.SkipWithError("mesh did not form");
    return;
  }
  constexpr std::size_t kCount = 30'000;
  double delivered_total = 0;
  std::vector<std::uint64_t> all_latencies;
  double loop_cpu[3] = {0, 0, 0};
  Node* nodes[3] = {&a, &b, &c};
  for (auto _ : state) {
    double cpu_before[3];
    for (int n = 0; n < 3; ++n) cpu_before[n] = nodes[n]->loop_cpu_us();
    const std::size_t base = c.received.load();
    c.on([&] {
      c.latencies.clear();
      return 0;
    });
    std::atomic<std::size_t> failures{0};
    const std::uint64_t start = wall_micros();
    asio::co_spawn(a.io, publish_paced(a, c.received, base, kCount, 500, failures), asio::detached);
    const bool ok = wait_for([&] { return c.received.load() - base >= kCount; }, std::chrono::seconds(120));
    const std::uint64_t end = c.on([&] { return c.last_receipt_us; });
    if (!ok) {
      state.SkipWithError("not every message arrived");
      return;
    }
    state.SetIterationTime(static_cast<double>(end - start) / 1e6);
    for (int n = 0; n < 3; ++n) loop_cpu[n] += nodes[n]->loop_cpu_us() - cpu_before[n];
    delivered_total += kCount;
    auto lat = c.on([&] { return c.latencies; });
    all_latencies.insert(all_latencies.end(), lat.begin(), lat.end());
  }
  const auto [p50, p99] = percentiles(all_latencies);
  state.counters["msgs_per_s"] = benchmark::Counter(delivered_total, benchmark::Counter::kIsRate);
  state.counters["p50_us"] = p50;
  state.counters["p99_us"] = p99;
  // Event-loop CPU per delivered message of the publisher, relay and
  // subscriber (signature checks on worker threads are not included).
  state.counters["loop_us_a"] = loop_cpu[0] / delivered_total;
  state.counters["loop_us_b"] = loop_cpu[1] / delivered_total;
  state.counters["loop_us_c"] = loop_cpu[2] / delivered_total;
}
// Argument: signature-check threads per node (0 = on the event loop).
BENCHMARK(BM_CppLine)->Arg(0)->Arg(2)->Arg(3)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_JsLine(benchmark::State& state) {
  asio::io_context io;
  using kovra::interop::JsPeer;
  std::vector<std::unique_ptr<JsPeer>> js;
  for (int i = 0; i < 3; ++i) {
    js.push_back(std::make_unique<JsPeer>(io, "gossip_peer.mjs", std::vector<std::string>{R"({"timestamps":true})"}));
    if (!js.back()->started()) {
      state.SkipWithError("js peers unavailable (run npm ci in interop/)");
      return;
    }
  }
  auto call = [&](JsPeer& p, json::object cmd, int seconds = 30) {
    auto r = p.call(std::move(cmd), std::chrono::seconds(seconds));
    return r ? *r : json::object{};
  };
  const std::string relay_addr(js[1]->ready().at("addrs").as_array().at(0).as_string());
  for (auto& p : js) call(*p, {{"cmd", "subscribe"}, {"topic", kTopic}});
  call(*js[0], {{"cmd", "dial"}, {"addr", relay_addr}});
  call(*js[2], {{"cmd", "dial"}, {"addr", relay_addr}});
  call(*js[2], {{"cmd", "quiet"}, {"on", true}});
  call(*js[1], {{"cmd", "quiet"}, {"on", true}});
  const auto mesh_size = [&](JsPeer& p) {
    auto r = call(p, {{"cmd", "mesh"}, {"topic", kTopic}});
    return r.contains("peers") ? r.at("peers").as_array().size() : 0;
  };
  const auto meshed = [&] { return mesh_size(*js[1]) == 2 && mesh_size(*js[0]) == 1 && mesh_size(*js[2]) == 1; };
  const auto end_wait = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!meshed()) {
    if (std::chrono::steady_clock::now() > end_wait) {
      state.SkipWithError("js mesh did not form");
      return;
    }
    io.run_for(std::chrono::milliseconds(100));
  }
  constexpr int kCount = 5'000;
  double delivered_total = 0;
  std::vector<std::uint64_t> p50s, p99s;
  for (auto _ : state) {
    call(*js[2], {{"cmd", "counted"}, {"reset", true}});
    const std::uint64_t start = wall_micros();
    auto published = call(
        *js[0], {{"cmd", "publish_many"}, {"topic", kTopic}, {"count", kCount}, {"size", kMessageSize}, {"window", 64}}, 180);
    if (!published.contains("failures") || published.at("failures").to_number<int>() != 0) {
      state.SkipWithError(("js publisher failed: " + json::serialize(published)).c_str());
      return;
    }
    json::object counted;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    for (;;) {
      counted = call(*js[2], {{"cmd", "counted"}, {"reset", false}});
      if (counted.contains("n") && counted.at("n").to_number<int>() >= kCount) break;
      if (std::chrono::steady_clock::now() > limit) {
        const std::string why = "js line delivered only " +
                                std::to_string(counted.contains("n") ? counted.at("n").to_number<int>() : 0) +
                                " of " + std::to_string(kCount) + " messages in time";
        state.SkipWithError(why.c_str());
        return;
      }
      io.run_for(std::chrono::milliseconds(20));
    }
    // The far end's last receipt, on the wall clock as start.
    const double elapsed_us = counted.at("lastUs").to_number<double>() - static_cast<double>(start);
    state.SetIterationTime(elapsed_us / 1e6);
    delivered_total += kCount;
    p50s.push_back(static_cast<std::uint64_t>(counted.at("p50").to_number<double>()));
    p99s.push_back(static_cast<std::uint64_t>(counted.at("p99").to_number<double>()));
  }
  state.counters["msgs_per_s"] = benchmark::Counter(delivered_total, benchmark::Counter::kIsRate);
  state.counters["p50_us"] = percentiles(p50s).first;
  state.counters["p99_us"] = percentiles(p99s).second;
  for (auto& p : js) call(*p, {{"cmd", "exit"}}, 5);
}
BENCHMARK(BM_JsLine)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
