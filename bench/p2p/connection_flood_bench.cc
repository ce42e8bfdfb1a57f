// Connections from self-made peer ids against a real kovra-daemon: many
// raw peers, each with a new identity and spread over many 127.0.0.x
// source addresses, dial the node over TCP, agree on Noise and Yamux and
// ping once over a stream they then keep open. Reports how many the node
// took and answered, its descriptors and resident memory before, at the
// peak and a minute after every peer has gone, and on standard error why
// the others failed. A second run has peers redial one address that holds
// its 64 connections as fast as the node refuses them, and reports what a
// refusal costs the node's threads. Run by hand (KEEP_ROOT=1 keeps the
// node's folder, with its log, under the temporary directory):
// p2p_connection_flood_bench [--benchmark_filter=RefusedRedials]
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <sstream>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

#include "main/testing/node_process.h"
#include "p2p/ping/ping.h"
#include "p2p/testing/raw_peer.h"

namespace {

using namespace kovra::p2p;
using kovra::daemon::testing::NodePorts;
using kovra::daemon::testing::NodeProcess;
using kovra::daemon::testing::slurp;
using kovra::p2p::testing::RawPeer;
using kovra::p2p::testing::RawPeerOptions;
using Clock = std::chrono::steady_clock;

// Source addresses the peers come from: 127.0.0.2 and up.
constexpr int kSources = 100;
// Dials in flight at once.
constexpr int kInFlight = 64;
constexpr auto kAfter = std::chrono::seconds(60);

std::uint64_t proc_kib(pid_t pid, const char* field) {
  const std::string text = slurp("/proc/" + std::to_string(pid) + "/status");
  const auto at = text.find(field);
  return at == std::string::npos ? 0 : std::strtoull(text.c_str() + at + std::strlen(field), nullptr, 10);
}

std::uint64_t descriptors(pid_t pid) {
  std::error_code ec;
  std::uint64_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// Dials once, pings once and keeps the connection; null when the node did
// not take it (refused at once or closed before its echo).
// Why dials failed or their ping went unanswered, by reason.
std::map<std::string, int> g_failures;

// How long one peer's dial and ping may take before it gives up.
constexpr auto kAttemptLimit = std::chrono::seconds(20);
// The run stops, as a failure, when no attempt ends for this long.
constexpr auto kStalled = std::chrono::seconds(90);

enum class Ping { kAnswered, kRefused, kClosed };

asio::awaitable<Ping> wait_for_echo(RawPeer& p) {
  std::size_t echoed = 0;
  const std::size_t expected = RawPeer::propose(ping::kProtocolId).size() + ping::kPayloadSize;
  while (echoed < expected) {
    auto f = co_await p.read_frame();
    if (!f.ok()) {
      ++g_failures["closed before the echo: " + f.error().message()];
      co_return Ping::kClosed;
    }
    if (f->header.type == yamux::FrameType::kData && f->header.stream_id == 1) echoed += f->body.size();
    if (f->header.stream_id == 1 && (f->header.flags & (yamux::kRst | yamux::kFin))) {
      ++g_failures["ping stream refused"];
      co_return Ping::kRefused;
    }
  }
  co_return Ping::kAnswered;
}

// One peer's dial and ping; the peer, kept open, when it was answered.
// One whose ping stream the node refuses hangs up (left open, the node
// would close it once idle), and so does one with no outcome in time.
struct Outcome {
  std::unique_ptr<RawPeer> peer;
  bool answered = false;
};

asio::awaitable<Outcome> connect_and_ping(asio::any_io_executor ex, Multiaddr node, asio::ip::address source) {
  RawPeerOptions options;
  options.source = source;
  auto p = co_await RawPeer::dial(ex, std::move(node), options);
  if (!p.ok()) {
    ++g_failures[p.error().message()];
    co_return Outcome{};
  }
  Bytes out = RawPeer::open_stream(1, ping::kProtocolId);
  yamux::Header{0, yamux::FrameType::kData, 0, 1, ping::kPayloadSize}.encode(out);
  out.resize(out.size() + ping::kPayloadSize, 7);
  if (!(co_await (*p)->write_raw(out)).ok()) {
    ++g_failures["write failed"];
    co_return Outcome{};
  }
  if (co_await wait_for_echo(**p) != Ping::kAnswered) co_return Outcome{};
  co_return Outcome{std::move(p).value(), true};
}

asio::awaitable<Outcome> attempt(asio::any_io_executor ex, Multiaddr node, asio::ip::address source) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(ex, kAttemptLimit);
  auto r = co_await (connect_and_ping(ex, std::move(node), source) || timer.async_wait(asio::use_awaitable));
  if (r.index() == 1) {
    ++g_failures["no outcome within 20 s"];
    co_return Outcome{};
  }
  co_return std::move(std::get<0>(r));
}

std::filesystem::path fresh_root(const std::string& name) {
  auto root = std::filesystem::temp_directory_path() / (name + std::to_string(getpid()));
  std::filesystem::remove_all(root);
  return root;
}

// False, with the run skipped, when the node does not come up.
bool start_node(benchmark::State& state, NodeProcess& node, const NodePorts& ports) {
  node.start(ports.args());
  if (node.wait_for_text("Kovra Daemon  v", std::chrono::seconds(60))) return true;
  state.SkipWithError(("node did not start: " + node.err()).c_str());
  return false;
}

void BM_ConnectionsFromNewPeerIds(benchmark::State& state) {
  const int attempts = static_cast<int>(state.range(0));
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  for (auto _ : state) {
    const auto root = fresh_root("kovra-connection-flood-");
    NodeProcess node(root);
    const NodePorts ports = NodePorts::pick();
    if (!start_node(state, node, ports)) return;
    // Settled: the start-up's own allocations are done.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const pid_t pid = node.pid();
    const std::uint64_t fds_before = descriptors(pid);
    const std::uint64_t rss_before = proc_kib(pid, "VmRSS:");
    const Multiaddr address = *Multiaddr::parse("/ip4/127.0.0.1/tcp/" + std::to_string(ports.tcp));

    asio::io_context io;
    // Refused dials all end within one short run, and the peers kept wait
    // on nothing: without the guard the context would run out of work and
    // stop, and later runs would do nothing.
    auto work = asio::make_work_guard(io);
    std::vector<std::unique_ptr<RawPeer>> peers;
    int done = 0, answered = 0, refused = 0;
    std::uint64_t fds_peak = fds_before, rss_peak = rss_before;
    const auto sample = [&] {
      fds_peak = std::max(fds_peak, descriptors(pid));
      rss_peak = std::max(rss_peak, proc_kib(pid, "VmRSS:"));
    };
    const auto started = Clock::now();
    auto last_sample = started;
    auto last_done = Clock::now();
    int seen_done = 0;
    const auto stalled = [&] {
      if (done != seen_done) {
        seen_done = done;
        last_done = Clock::now();
      }
      return Clock::now() - last_done > kStalled;
    };
    for (int i = 0; i < attempts; ++i) {
      while (i - done >= kInFlight) {
        io.run_for(std::chrono::milliseconds(1));
        if (stalled()) return state.SkipWithError("no attempt ended for 90 s");
      }
      const auto source = asio::ip::make_address_v4(0x7f000002u + static_cast<std::uint32_t>(i % kSources));
      asio::co_spawn(io, attempt(io.get_executor(), address, source),
                     [&](std::exception_ptr, Outcome o) {
                       ++done;
                       if (o.answered) ++answered;
                       if (o.peer) {
                         peers.push_back(std::move(o.peer));
                       } else {
                         ++refused;
                       }
                     });
      if (Clock::now() - last_sample > std::chrono::milliseconds(100)) {
        sample();
        last_sample = Clock::now();
      }
    }
    while (done < attempts) {
      io.run_for(std::chrono::milliseconds(50));
      sample();
      if (stalled()) return state.SkipWithError("no attempt ended for 90 s");
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    // The peak with every peer the node took still connected.
    for (int i = 0; i < 10; ++i) {
      io.run_for(std::chrono::milliseconds(100));
      sample();
    }
    const std::uint64_t fds_settled = descriptors(pid);
    const std::size_t kept = peers.size();
    peers.clear();
    io.run_for(std::chrono::milliseconds(200));
    const auto closed_at = Clock::now();
    while (Clock::now() - closed_at < kAfter) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      if (!node.running()) return state.SkipWithError("node died");
    }
    const std::uint64_t fds_after = descriptors(pid);
    const std::uint64_t rss_after = proc_kib(pid, "VmRSS:");
    node.terminate();
    if (!getenv("KEEP_ROOT")) std::filesystem::remove_all(root);
    for (const auto& [why, n] : g_failures) std::cerr << n << " x " << why << "\n";

    state.counters["attempts"] = attempts;
    state.counters["answered"] = answered;
    state.counters["kept_open"] = static_cast<double>(kept);
    state.counters["refused"] = refused;
    state.counters["fds_settled"] = static_cast<double>(fds_settled);
    state.counters["dial_seconds"] = seconds;
    state.counters["fds_before"] = static_cast<double>(fds_before);
    state.counters["fds_peak"] = static_cast<double>(fds_peak);
    state.counters["fds_60s_after"] = static_cast<double>(fds_after);
    state.counters["rss_before_mib"] = static_cast<double>(rss_before) / 1024.0;
    state.counters["rss_peak_mib"] = static_cast<double>(rss_peak) / 1024.0;
    state.counters["rss_60s_after_mib"] = static_cast<double>(rss_after) / 1024.0;
  }
}
BENCHMARK(BM_ConnectionsFromNewPeerIds)->Arg(2000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// CPU seconds of each of the node's threads, by thread id.
std::map<int, double> thread_cpu(pid_t pid) {
  std::map<int, double> out;
  static const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string stat = slurp(it->path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
    double utime = 0, stime = 0;
    fields >> utime >> stime;
    out[std::stoi(it->path().filename().string())] = (utime + stime) / ticks;
  }
  return out;
}

// Peers redialling one address as fast as the node refuses them: the
// address holds its 64 connections, and every further dial is closed as
// it is accepted. Reports the refusals a second and what each cost the
// node's busiest threads, so the cost of a refusal on the event loop can
// be set beside the CPU it takes elsewhere.
void BM_RefusedRedials(benchmark::State& state) {
  constexpr int kHeld = 64;
  constexpr int kRedialers = 2;
  constexpr int kDialsInFlight = 128;
  constexpr auto kFlood = std::chrono::seconds(10);
  for (auto _ : state) {
    const auto root = fresh_root("kovra-refused-redials-");
    NodeProcess node(root);
    const NodePorts ports = NodePorts::pick();
    if (!start_node(state, node, ports)) return;
    const Multiaddr address = *Multiaddr::parse("/ip4/127.0.0.1/tcp/" + std::to_string(ports.tcp));
    const auto source = asio::ip::make_address_v4(0x7f000002u);
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::vector<std::unique_ptr<RawPeer>> held;
    int ended = 0;
    // One at a time: handshakes under way have a smaller cap of their own.
    for (int i = 0; i < kHeld; ++i) {
      asio::co_spawn(io, attempt(io.get_executor(), address, source), [&](std::exception_ptr, Outcome o) {
        ++ended;
        if (o.peer) held.push_back(std::move(o.peer));
      });
      for (const auto end = Clock::now() + std::chrono::seconds(30); ended <= i && Clock::now() < end;) {
        io.run_for(std::chrono::milliseconds(5));
      }
    }
    if (held.size() != static_cast<std::size_t>(kHeld)) {
      return state.SkipWithError(("the node took " + std::to_string(held.size()) + " of the 64 connections").c_str());
    }
    const pid_t pid = node.pid();
    const auto cpu_before = thread_cpu(pid);
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> refused{0}, taken{0};
    std::vector<std::thread> redialers;
    const asio::ip::tcp::endpoint target(asio::ip::make_address("127.0.0.1"), ports.tcp);
    for (int t = 0; t < kRedialers; ++t) {
      redialers.emplace_back([&] {
        asio::io_context own;
        for (int i = 0; i < kDialsInFlight; ++i) {
          asio::co_spawn(own, [&]() -> asio::awaitable<void> {
            const std::array<std::uint8_t, 64> hello{};
            std::array<std::uint8_t, 256> sink;
            while (!stop) {
              boost::system::error_code ec;
              asio::ip::tcp::socket s(own);
              s.open(asio::ip::tcp::v4(), ec);
              if (!ec) s.bind({source, 0}, ec);
              if (!ec) co_await s.async_connect(target, asio::redirect_error(asio::use_awaitable, ec));
              if (ec) continue;
              // A first handshake message, as a real dial would send: the
              // node never reads it, so its close is a reset.
              co_await asio::async_write(s, asio::buffer(hello), asio::redirect_error(asio::use_awaitable, ec));
              while (!ec) co_await s.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
              if (ec == asio::error::eof || ec == asio::error::connection_reset) {
                ++refused;
              } else {
                ++taken;
              }
            }
          }, asio::detached);
        }
        own.run();
      });
    }
    const auto started = Clock::now();
    while (Clock::now() - started < kFlood) io.run_for(std::chrono::milliseconds(50));
    stop = true;
    for (auto& t : redialers) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    const auto cpu_after = thread_cpu(pid);
    std::vector<double> spent;
    double all = 0;
    for (const auto& [tid, cpu] : cpu_after) {
      const auto was = cpu_before.find(tid);
      const double d = cpu - (was == cpu_before.end() ? 0.0 : was->second);
      spent.push_back(d);
      all += d;
    }
    std::sort(spent.rbegin(), spent.rend());
    held.clear();
    io.run_for(std::chrono::milliseconds(200));
    node.terminate();
    if (!getenv("KEEP_ROOT")) std::filesystem::remove_all(root);
    const double n = std::max<double>(1, static_cast<double>(refused.load()));
    state.counters["refused"] = static_cast<double>(refused.load());
    state.counters["not_refused"] = static_cast<double>(taken.load());
    state.counters["refused_per_s"] = static_cast<double>(refused.load()) / seconds;
    state.counters["busiest_thread_us_each"] = spent.empty() ? 0 : 1e6 * spent[0] / n;
    state.counters["second_thread_us_each"] = spent.size() < 2 ? 0 : 1e6 * spent[1] / n;
    state.counters["node_us_each"] = 1e6 * all / n;
  }
}
BENCHMARK(BM_RefusedRedials)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
