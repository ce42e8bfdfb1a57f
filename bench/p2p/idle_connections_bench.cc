// What an idle Noise+Yamux connection costs a node: the node runs in a
// child process, so its resident memory is its own, and raw peers in this
// process dial it, each pinging it once over a stream and then staying
// silent. Reports the node's resident memory per connection.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>

#include "p2p/ping/ping.h"
#include "p2p/testing/raw_peer.h"
#include "process_memory.h"

namespace {

using namespace kovra::p2p;
using kovra::p2p::testing::RawPeer;

// The node: listens, tells the parent its port, and once the parent says
// all its peers are idle, settles and reports its resident bytes before
// the first connection and now.
[[noreturn]] void run_node(int to_parent, int from_parent) {
  asio::io_context io;
  Swarm node(io.get_executor(), Ed25519Keypair::generate());
  ping::Ping ping(node);
  node.add_behaviour(ping);
  if (!node.listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")).ok()) _exit(1);
  const std::string address = node.listen_addresses().at(0).to_string();
  io.run_for(std::chrono::milliseconds(200));
  const std::uint64_t before = kovra::bench::resident_bytes();
  if (write(to_parent, address.data(), address.size()) < 0) _exit(1);
  // The parent writes one byte when its peers are idle.
  fcntl(from_parent, F_SETFL, O_NONBLOCK);
  char b = 0;
  while (read(from_parent, &b, 1) != 1) io.run_for(std::chrono::milliseconds(10));
  io.run_for(std::chrono::seconds(2));
  const std::uint64_t figures[2] = {before, kovra::bench::resident_bytes()};
  if (write(to_parent, figures, sizeof figures) < 0) _exit(1);
  while (read(from_parent, &b, 1) != 0) io.run_for(std::chrono::milliseconds(10));
  _exit(0);
}

void BM_IdleConnections(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    int up[2], down[2];
    if (pipe(up) != 0 || pipe(down) != 0) return state.SkipWithError("pipe");
    const pid_t child = fork();
    if (child == 0) {
      close(up[0]);
      close(down[1]);
      run_node(up[1], down[0]);
    }
    close(up[1]);
    close(down[0]);
    char text[256] = {};
    const ssize_t got = read(up[0], text, sizeof text - 1);
    if (got <= 0) return state.SkipWithError("no node");
    const Multiaddr address = *Multiaddr::parse(std::string(text, static_cast<std::size_t>(got)));

    asio::io_context io;
    std::vector<std::unique_ptr<RawPeer>> peers;
    int pinged = 0, failed = 0;
    // In waves: the node takes at most 32 handshakes from one address at once.
    for (int i = 0; i < n; ++i) {
      while (i - pinged - failed >= 16) io.run_for(std::chrono::milliseconds(1));
      asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        auto p = co_await RawPeer::dial(io.get_executor(), address);
        if (!p.ok()) {
          ++failed;
          co_return;
        }
        Bytes out = RawPeer::open_stream(1, ping::kProtocolId);
        yamux::Header{0, yamux::FrameType::kData, 0, 1, ping::kPayloadSize}.encode(out);
        out.resize(out.size() + ping::kPayloadSize, 7);
        if (!(co_await (*p)->write_raw(out)).ok()) {
          ++failed;
          co_return;
        }
        std::size_t echoed = 0;
        const std::size_t expected = RawPeer::propose(ping::kProtocolId).size() + ping::kPayloadSize;
        while (echoed < expected) {
          auto f = co_await (*p)->read_frame();
          if (!f.ok()) {
            ++failed;
            co_return;
          }
          if (f->header.type == yamux::FrameType::kData && f->header.stream_id == 1) echoed += f->body.size();
        }
        peers.push_back(std::move(p).value());
        ++pinged;
      }, asio::detached);
    }
    while (pinged + failed < n) io.run_for(std::chrono::milliseconds(10));
    const char go = 1;
    if (write(down[1], &go, 1) != 1) return state.SkipWithError("pipe");
    std::uint64_t figures[2] = {};
    fcntl(up[0], F_SETFL, O_NONBLOCK);
    std::size_t have = 0;
    while (have < sizeof figures) {
      const ssize_t r = read(up[0], reinterpret_cast<char*>(figures) + have, sizeof figures - have);
      if (r > 0) have += static_cast<std::size_t>(r);
      io.run_for(std::chrono::milliseconds(10));
    }
    close(down[1]);
    peers.clear();
    io.run_for(std::chrono::milliseconds(100));
    waitpid(child, nullptr, 0);
    close(up[0]);
    state.counters["connections"] = pinged;
    state.counters["node_rss_mib"] = static_cast<double>(figures[1]) / (1 << 20);
    state.counters["node_kib_per_connection"] =
        static_cast<double>(figures[1] - std::min(figures[0], figures[1])) / 1024.0 / std::max(1, pinged);
  }
}
BENCHMARK(BM_IdleConnections)->Arg(500)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
