// Single-stream throughput on loopback: raw TCP against our full stack
// (multistream-select, Noise, Yamux), against our QUIC and our
// WebRTC-direct between two swarms in one process, and two js-libp2p nodes
// in one node process doing the same over TCP, QUIC and WebRTC-direct
// (interop/throughput.mjs; needs npm ci in interop/).
//
// The first two cases run both ends on one thread, as the js figure does.
// The *Threads cases give each end its own thread, as two nodes on two
// machines (or two processes) would have: there the sender only encrypts
// and the receiver only decrypts. Each event loop also has a crypto
// thread that seals big batches while the loop writes the one before;
// process_cpu_ms counts every thread's CPU, the other two only the loops'.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include <time.h>

#include "p2p/swarm/swarm.h"

namespace {

using namespace kovra::p2p;
namespace asio = boost::asio;
using asio::ip::tcp;

constexpr std::size_t kChunk = 256 * 1024;

// CPU time of the calling thread, in seconds. On a shared machine the
// wall-clock figures move with the load; the CPU each end spends per
// transfer does not.
double cpu_seconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}
double thread_cpu_seconds() { return cpu_seconds(CLOCK_THREAD_CPUTIME_ID); }

void BM_RawTcp(benchmark::State& state) {
  const std::size_t total = static_cast<std::size_t>(state.range(0)) << 20;
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(io), server(io);
  client.connect(acceptor.local_endpoint());
  acceptor.accept(server);
  client.set_option(tcp::no_delay(true));
  const Bytes chunk(kChunk, 0x5a);
  Bytes sink(kChunk);
  for (auto _ : state) {
    std::size_t received = 0;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      for (std::size_t sent = 0; sent < total; sent += kChunk) {
        co_await asio::async_write(client, asio::buffer(chunk), asio::use_awaitable);
      }
    }, asio::detached);
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      while (received < total) {
        received += co_await server.async_read_some(asio::buffer(sink), asio::use_awaitable);
      }
    }, asio::detached);
    io.run();
    io.restart();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}
BENCHMARK(BM_RawTcp)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();

// Each end on its own thread; the receiving side counts what arrives.
void BM_RawTcpThreads(benchmark::State& state) {
  const std::size_t total = static_cast<std::size_t>(state.range(0)) << 20;
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(io), server(io);
  client.connect(acceptor.local_endpoint());
  acceptor.accept(server);
  client.set_option(tcp::no_delay(true));
  const Bytes chunk(kChunk, 0x5a);
  for (auto _ : state) {
    std::thread reader([&] {
      Bytes sink(kChunk);
      boost::system::error_code ec;
      for (std::size_t received = 0; received < total && !ec;) received += server.read_some(asio::buffer(sink), ec);
    });
    for (std::size_t sent = 0; sent < total; sent += kChunk) asio::write(client, asio::buffer(chunk));
    reader.join();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}
BENCHMARK(BM_RawTcpThreads)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();

// Takes every inbound stream and reads it to the end.
class Drain : public Behaviour {
 public:
  explicit Drain(asio::any_io_executor ex) : ex_(ex) {}
  std::vector<std::string> inbound_protocols() const override { return {"/bench/drain"}; }
  void on_inbound_stream(const ConnectionInfo&, const std::string&, std::shared_ptr<AsyncStream> s) override {
    asio::co_spawn(ex_, [this, s]() -> asio::awaitable<void> {
      Bytes buf(kChunk);
      for (;;) {
        auto n = co_await s->read_some(buf);
        if (!n.ok() || *n == 0) break;
        received += *n;
      }
    }, asio::detached);
  }
  std::atomic<std::size_t> received{0};

 private:
  asio::any_io_executor ex_;
};

// Opens one "/bench/drain" stream to `target` and writes `total` bytes on
// it in `chunk`-sized writes, then closes the write side and sets `written`.
asio::awaitable<void> send_on_new_stream(Swarm& from, PeerId target, const Bytes& chunk, std::size_t total,
                                         bool& written) {
  std::vector<std::string> protocols{"/bench/drain"};
  auto s = co_await from.open_stream(target, protocols);
  if (!s.ok()) co_return;
  for (std::size_t sent = 0; sent < total; sent += chunk.size()) {
    if (!(co_await s->stream->write_all(chunk)).ok()) break;
  }
  (void)co_await s->stream->close_write();
  written = true;
}

// One stream from a to b, both swarms on one thread, over the transport
// that listen_address names.
void stream_on_one_thread(benchmark::State& state, const char* listen_address, SwarmConfig config = {}) {
  const std::size_t total = static_cast<std::size_t>(state.range(0)) << 20;
  asio::io_context io;
  Swarm a(io.get_executor(), Ed25519Keypair::generate(), config);
  Swarm b(io.get_executor(), Ed25519Keypair::generate(), config);
  Drain drain(io.get_executor());
  b.add_behaviour(drain);
  if (!b.listen(*Multiaddr::parse(listen_address)).ok()) {
    state.SkipWithError("listen failed");
    return;
  }
  (void)a.dial(b.listen_addresses().at(0).with_peer_id(b.local_peer_id()));
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!a.is_connected(b.local_peer_id()) && std::chrono::steady_clock::now() < give_up)
    io.run_one_for(std::chrono::milliseconds(10));
  if (!a.is_connected(b.local_peer_id())) {
    state.SkipWithError("no connection");
    return;
  }
  const Bytes chunk(kChunk, 0x5a);
  const double cpu_start = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
  for (auto _ : state) {
    const std::size_t start = drain.received;
    bool written = false;
    asio::co_spawn(io, send_on_new_stream(a, b.local_peer_id(), chunk, total, written), asio::detached);
    while (!written || drain.received - start < total) io.run_one_for(std::chrono::milliseconds(100));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
  state.counters["process_cpu_ms"] =
      (cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu_start) * 1000 / static_cast<double>(state.iterations());
}

void BM_NoiseYamuxStream(benchmark::State& state) {
  SwarmConfig config;
  config.yamux.max_stream_window = static_cast<std::uint32_t>(state.range(1)) << 10;
  stream_on_one_thread(state, "/ip4/127.0.0.1/tcp/0", config);
}
BENCHMARK(BM_NoiseYamuxStream)->Args({256, 256})->Args({256, 1024})->Args({256, 4096})->Args({256, 16384})->Unit(benchmark::kMillisecond)->UseRealTime();

// One stream from a to b, each swarm on its own thread, over the transport
// that listen_address names.
void stream_between_threads(benchmark::State& state, const char* listen_address, SwarmConfig receiver = {}) {
  const std::size_t total = static_cast<std::size_t>(state.range(0)) << 20;
  asio::io_context io_a, io_b;
  Swarm a(io_a.get_executor(), Ed25519Keypair::generate());
  Swarm b(io_b.get_executor(), Ed25519Keypair::generate(), receiver);
  Drain drain(io_b.get_executor());
  b.add_behaviour(drain);
  if (!b.listen(*Multiaddr::parse(listen_address)).ok()) {
    state.SkipWithError("listen failed");
    return;
  }
  auto work_a = asio::make_work_guard(io_a);
  auto work_b = asio::make_work_guard(io_b);
  double receiver_cpu = 0;
  std::thread thread_b([&] {
    io_b.run();
    receiver_cpu = thread_cpu_seconds();
  });
  const Multiaddr address = b.listen_addresses().at(0);
  const PeerId target = b.local_peer_id();
  (void)a.dial(address);
  while (!a.is_connected(target)) io_a.run_one_for(std::chrono::milliseconds(10));
  const Bytes chunk(kChunk, 0x5a);
  const double sender_cpu_start = thread_cpu_seconds();
  const double process_cpu_start = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
  for (auto _ : state) {
    const std::size_t start = drain.received;
    bool written = false;
    asio::co_spawn(io_a, send_on_new_stream(a, target, chunk, total, written), asio::detached);
    while (!written || drain.received - start < total) io_a.run_one_for(std::chrono::milliseconds(1));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
  const double sender_cpu = thread_cpu_seconds() - sender_cpu_start;
  const double process_cpu = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - process_cpu_start;
  // Swarm b is torn down on its own thread, where it lives.
  asio::post(io_b, [&] { work_b.reset(); });
  io_b.stop();
  thread_b.join();
  work_a.reset();
  // Milliseconds of CPU per transfer at each end (the receiver's figure
  // includes setting up the connection).
  const auto per_transfer = [&](double s) { return s * 1000 / static_cast<double>(state.iterations()); };
  state.counters["sender_cpu_ms"] = per_transfer(sender_cpu);
  state.counters["receiver_cpu_ms"] = per_transfer(receiver_cpu);
  state.counters["process_cpu_ms"] = per_transfer(process_cpu);
}
void BM_NoiseYamuxStreamThreads(benchmark::State& state) { stream_between_threads(state, "/ip4/127.0.0.1/tcp/0"); }
BENCHMARK(BM_NoiseYamuxStreamThreads)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();

// QUIC: TLS 1.3 and QUIC streams in place of Noise and Yamux.
void BM_QuicStreamThreads(benchmark::State& state) { stream_between_threads(state, "/ip4/127.0.0.1/udp/0/quic-v1"); }
BENCHMARK(BM_QuicStreamThreads)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();
// The same with the receiver granting each stream its whole window at
// once, as it did before stream windows were reserved and grown: the cost
// of starting at the first window and growing while the reader keeps up.
void BM_QuicStreamThreadsWholeWindowAtOnce(benchmark::State& state) {
  SwarmConfig receiver;
  receiver.quic.initial_stream_window = receiver.quic.stream_window;
  stream_between_threads(state, "/ip4/127.0.0.1/udp/0/quic-v1", receiver);
}
BENCHMARK(BM_QuicStreamThreadsWholeWindowAtOnce)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();

// WebRTC-direct: DTLS, SCTP and data channels. usrsctp is one state per
// process, so both swarms share one thread here, as the js figure does.
void BM_WebrtcDirectStream(benchmark::State& state) {
  stream_on_one_thread(state, "/ip4/127.0.0.1/udp/0/webrtc-direct");
}
BENCHMARK(BM_WebrtcDirectStream)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

// The js figure: the script times its own transfer, after both nodes are
// up and the stream is open, as the C++ figures do.
void js_stream(benchmark::State& state, const char* transport) {
  const std::string command = std::string("cd '") + KOVRA_INTEROP_DIR +
                              "' && node --no-warnings throughput.mjs " + std::to_string(state.range(0)) + " " +
                              transport + " 2>/dev/null";
  for (auto _ : state) {
    FILE* p = popen(command.c_str(), "r");
    char line[256] = {0};
    const bool got = p && std::fgets(line, sizeof line, p) != nullptr;
    if (p) pclose(p);
    double ms = 0;
    const char* at = got ? std::strstr(line, "\"ms\":") : nullptr;
    if (!at || std::sscanf(at + 5, "%lf", &ms) != 1 || ms <= 0) {
      state.SkipWithError("node or interop/node_modules missing");
      return;
    }
    state.SetIterationTime(ms / 1000.0);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (state.range(0) << 20));
}
void BM_JsLibp2pStream(benchmark::State& state) { js_stream(state, "tcp"); }
BENCHMARK(BM_JsLibp2pStream)->Arg(256)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
void BM_JsLibp2pQuicStream(benchmark::State& state) { js_stream(state, "quic"); }
BENCHMARK(BM_JsLibp2pQuicStream)->Arg(256)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
void BM_JsLibp2pWebrtcDirectStream(benchmark::State& state) { js_stream(state, "webrtc"); }
BENCHMARK(BM_JsLibp2pWebrtcDirectStream)->Arg(64)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
