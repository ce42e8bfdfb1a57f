// What one hostile host can make a node's swarm spend with a peer that
// opens, negotiates and resets streams as fast as it can, on one connection
// after another, each under a new peer id. The node (our swarm
// with ping and an echo protocol, on TCP with Noise and Yamux) runs in a
// child process so that its CPU, descriptors and resident memory are its
// own; an honest peer pings it throughout. Run by hand:
//   swarm_flood_bench            the node with its bounds
//   swarm_flood_bench --unbounded  the same node with its connection and
//                                  stream-rate caps off
//   swarm_flood_bench --no-address-rate  only the rate of the address its
//                                  connections share off
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "p2p/multistream/negotiate.h"
#include "p2p/ping/ping.h"
#include "p2p/swarm/swarm.h"
#include "p2p/swarm/upgrade.h"
#include "p2p/transport/tcp/transport.h"

namespace {

using namespace kovra::p2p;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr const char* kEcho = "/bench/echo";

// Answers streams of kEcho with what they carried.
class Echo : public Behaviour {
 public:
  explicit Echo(asio::any_io_executor ex) : ex_(ex) {}
  std::vector<std::string> inbound_protocols() const override { return {kEcho}; }
  void on_inbound_stream(const ConnectionInfo&, const std::string&, std::shared_ptr<AsyncStream> s) override {
    asio::co_spawn(ex_, [s]() -> asio::awaitable<void> {
      auto all = co_await read_to_end(*s, 1 << 16);
      if (all.ok()) (void)co_await s->write_all(*all);
      (void)co_await s->close_write();
    }, asio::detached);
  }

 private:
  asio::any_io_executor ex_;
};

bool g_address_rate = true;

SwarmConfig node_config(bool bounded) {
  SwarmConfig config;
  if (!bounded || !g_address_rate) {
    config.inbound_stream_opens_per_ip.opens = RateLimit{std::numeric_limits<std::uint32_t>::max(), {}};
  }
  if (!bounded) {
    config.max_connections = std::numeric_limits<std::size_t>::max() / 2;
    config.max_inbound_connections_per_ip = std::numeric_limits<std::size_t>::max() / 2;
    config.inbound_stream_opens.opens = RateLimit{std::numeric_limits<std::uint32_t>::max(), {}};
    config.trim_after_freed = std::numeric_limits<std::size_t>::max();
  }
  return config;
}

// The node: listens on loopback, writes its port to `out`, runs until killed.
[[noreturn]] void run_node(bool bounded, int out) {
  asio::io_context io;
  Swarm swarm(io.get_executor(), Ed25519Keypair::generate(), node_config(bounded));
  ping::Ping ping(swarm, ping::Config{std::chrono::hours(1), std::chrono::seconds(20)});
  Echo echo(io.get_executor());
  swarm.add_behaviour(ping);
  swarm.add_behaviour(echo);
  auto id = swarm.listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
  if (!id.ok()) _exit(1);
  const std::uint16_t port = swarm.listen_addresses().at(0).components().at(1).port();
  const std::string peer = swarm.local_peer_id().to_base58();
  dprintf(out, "%u %s\n", port, peer.c_str());
  close(out);
  // Events are drained so that they do not pile up.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    for (;;) {
      while (swarm.poll_event()) {
      }
      while (ping.poll()) {
      }
      co_await swarm.waker().wait();
    }
  }, asio::detached);
  io.run();
  _exit(0);
}

// What the system sees of the node process.
struct ProcessView {
  pid_t pid;
  double cpu_seconds() const {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    FILE* f = std::fopen(path, "r");
    if (!f) return 0;
    char buf[1024];
    const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = 0;
    const char* p = std::strrchr(buf, ')');
    if (!p) return 0;
    unsigned long utime = 0, stime = 0;
    // Fields after the name: state is the 3rd, utime the 14th, stime the 15th.
    if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2) return 0;
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  double rss_mib() const {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/statm", pid);
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen(path, "r")) {
      if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
      std::fclose(f);
    }
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
  }
  int descriptors() const {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/fd", pid);
    DIR* d = opendir(path);
    if (!d) return -1;
    int n = 0;
    while (readdir(d)) ++n;
    closedir(d);
    return n - 2;
  }
};

// Runs io for `d`.
void run_for(asio::io_context& io, Clock::duration d) {
  const auto end = Clock::now() + d;
  while (Clock::now() < end) io.run_for(std::chrono::milliseconds(5));
}

template <typename F>
bool run_until(asio::io_context& io, F done, Clock::duration limit) {
  const auto end = Clock::now() + limit;
  while (!done() && Clock::now() < end) io.run_for(std::chrono::milliseconds(5));
  return done();
}

// A Noise+Yamux connection from `source` under a new peer id; null when
// the node refused or closed it.
asio::awaitable<std::shared_ptr<MuxedConnection>> connect_raw(asio::io_context& io, std::string source,
                                                              std::uint16_t port) {
  asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.open(asio::ip::tcp::v4(), ec);
  socket.bind(asio::ip::tcp::endpoint(asio::ip::make_address(source), 0), ec);
  co_await socket.async_connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return nullptr;
  auto up = co_await upgrade(io.get_executor(), std::make_unique<tcp::TcpStream>(std::move(socket)), true,
                             Ed25519Keypair::generate(), std::nullopt, yamux::Config{});
  if (!up.ok()) co_return nullptr;
  up->muxer->start([](std::shared_ptr<AsyncStream> s) { s->reset(); }, [](const kovra::Error&) {});
  co_return up->muxer;
}

// Round trips of the honest peer's pings, each on a stream of its own.
struct HonestPinger {
  HonestPinger(asio::io_context& io, const Multiaddr& node)
      : swarm(io.get_executor(), Ed25519Keypair::generate()), node_addr(node) {}
  Swarm swarm;
  Multiaddr node_addr;
  std::vector<double> rtts_ms;
  int failures = 0;

  asio::awaitable<void> ping_every(std::chrono::milliseconds gap, const bool& running) {
    asio::steady_timer timer(swarm.executor());
    while (running) {
      const auto start = Clock::now();
      auto conn = co_await swarm.connect(node_addr);
      bool ok = false;
      if (conn.ok()) {
        std::vector<std::string> protocols{std::string(ping::kProtocolId)};
        auto s = co_await swarm.open_stream(*conn, std::move(protocols));
        if (s.ok()) {
          Bytes payload(ping::kPayloadSize, 0x42), back(ping::kPayloadSize);
          ok = (co_await s->stream->write_all(payload)).ok() && (co_await read_exact(*s->stream, back)).ok() &&
               back == payload;
          s->stream->reset();
        }
      }
      if (ok) {
        rtts_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      } else {
        ++failures;
      }
      timer.expires_after(gap);
      boost::system::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }
  double p50() {
    if (rtts_ms.empty()) return -1;
    std::sort(rtts_ms.begin(), rtts_ms.end());
    return rtts_ms[rtts_ms.size() / 2];
  }
};

struct ChurnFigures {
  double node_cpu_percent = 0;
  long agreed = 0, refused = 0, connections = 0;
};

// One host opening, negotiating and resetting streams for `span`, 256 at a
// time, on one connection at a time (a new one, under a new peer id, when
// the node closes the last).
ChurnFigures churn(asio::io_context& io, const ProcessView& node, std::uint16_t port, Clock::duration span) {
  ChurnFigures f;
  bool running = true;
  std::shared_ptr<MuxedConnection> conn;
  bool connecting = false;
  const auto one_stream = [&]() -> asio::awaitable<void> {
    asio::steady_timer wait(io);
    while (running) {
      if (!conn || conn->is_closed()) {
        if (connecting) {
          wait.expires_after(std::chrono::milliseconds(1));
          boost::system::error_code ec;
          co_await wait.async_wait(asio::redirect_error(asio::use_awaitable, ec));
          continue;
        }
        connecting = true;
        conn = co_await connect_raw(io, "127.0.0.2", port);
        connecting = false;
        ++f.connections;
        continue;
      }
      auto s = conn->open_stream();
      if (!s.ok()) {
        wait.expires_after(std::chrono::milliseconds(1));
        boost::system::error_code ec;
        co_await wait.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      std::vector<std::string> protocols{kEcho};
      auto agreed = co_await multistream::negotiate_outbound(**s, std::move(protocols));
      (*s)->reset();
      (agreed.ok() ? f.agreed : f.refused)++;
    }
  };
  for (int i = 0; i < 256; ++i) asio::co_spawn(io, one_stream, asio::detached);
  const double cpu0 = node.cpu_seconds();
  const auto t0 = Clock::now();
  run_for(io, span);
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  f.node_cpu_percent = 100.0 * (node.cpu_seconds() - cpu0) / secs;
  running = false;
  if (conn) conn->close();
  run_for(io, std::chrono::milliseconds(300));
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  bool bounded = true;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--unbounded") == 0) bounded = false;
    if (std::strcmp(argv[i], "--no-address-rate") == 0) g_address_rate = false;
  }
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return 1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipe_fds[0]);
    run_node(bounded, pipe_fds[1]);
  }
  close(pipe_fds[1]);
  char line[256] = {};
  FILE* from_node = fdopen(pipe_fds[0], "r");
  unsigned port = 0;
  char peer[128] = {};
  if (!from_node || !std::fgets(line, sizeof line, from_node) || std::sscanf(line, "%u %127s", &port, peer) != 2) {
    std::fprintf(stderr, "the node did not start\n");
    return 1;
  }
  std::fclose(from_node);
  const ProcessView node{pid};
  asio::io_context io;
  const Multiaddr node_addr =
      Multiaddr::parse("/ip4/127.0.0.1/tcp/" + std::to_string(port) + "/p2p/" + peer).value();
  std::printf("node %s (%s), descriptors %d, RSS %.1f MiB\n",
              !bounded ? "unbounded" : g_address_rate ? "with its bounds" : "without the address's stream rate", peer,
              node.descriptors(), node.rss_mib());

  // The honest peer's round trips, idle and under the churn.
  {
    HonestPinger idle(io, node_addr);
    bool running = true;
    asio::co_spawn(io, idle.ping_every(std::chrono::milliseconds(50), running), asio::detached);
    run_for(io, std::chrono::seconds(3));
    running = false;
    run_for(io, std::chrono::milliseconds(200));
    std::printf("idle: honest ping p50 %.2f ms (%zu pings, %d failed)\n", idle.p50(), idle.rtts_ms.size(),
                idle.failures);
  }
  {
    HonestPinger honest(io, node_addr);
    bool running = true;
    asio::co_spawn(io, honest.ping_every(std::chrono::milliseconds(50), running), asio::detached);
    const ChurnFigures c = churn(io, node, static_cast<std::uint16_t>(port), std::chrono::seconds(5));
    running = false;
    run_for(io, std::chrono::milliseconds(200));
    std::printf(
        "churn (5 s, one host, 256 streams in flight): node CPU %.0f %%, %ld streams negotiated (%.0f/s), %ld "
        "reset unread, %ld connections used; honest ping p50 %.2f ms (%zu pings, %d failed)\n",
        c.node_cpu_percent, c.agreed, static_cast<double>(c.agreed) / 5.0, c.refused, c.connections, honest.p50(),
        honest.rtts_ms.size(), honest.failures);
  }
  {
    HonestPinger late(io, node_addr);
    bool running = true;
    asio::co_spawn(io, late.ping_every(std::chrono::milliseconds(50), running), asio::detached);
    run_for(io, std::chrono::seconds(1));
    running = false;
    run_for(io, std::chrono::milliseconds(200));
    std::printf("after the churn: honest ping p50 %.2f ms (%zu pings, %d failed)\n", late.p50(),
                late.rtts_ms.size(), late.failures);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return 0;
}
