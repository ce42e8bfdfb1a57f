// Hostile soak: one real kovra-daemon on loopback under every abusive client
// we know of at once, while an honest client keeps calling GET
// "/node/status" and a js-libp2p peer keeps gossiping with the node:
//
//   - raw sockets to the libp2p WebSocket port (TCP + 100) that send nothing;
//   - control-API connections that send all but the last bytes of a 2 MB
//     body and then trickle;
//   - "/ws/generate" sessions that upgrade and then send nothing;
//   - POST "/submit-draft" of 2 MB drafts of one-letter words, each under a
//     new work id and a new scout id;
//   - POST "/broadcast-work" as fast as the node answers;
//   - the js peer publishing malformed ledger transactions.
//
// Each abusive client keeps its number of connections up, opening a new one
// when the node closes one. Reported: the honest client's latency (p50,
// p99, max) and failures, the node's peak resident memory and what it
// keeps once the load is gone, its open descriptors, the bytes and lines it
// logged, and how often the node cut each kind of abusive connection.
//
//   hostile_soak_bench [--soak_seconds=180] [--daemon=/path/to/kovra-daemon]
//
// --daemon runs another build of the node (an older one, to compare).
// Needs the js peers of interop/ (npm ci there). Not part of the test
// suite: it runs for minutes.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "js_peer.h"
#include "main/testing/node_process.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using kovra::daemon::testing::port_free;
using kovra::daemon::testing::slurp;

uint64_t g_seconds = 180;
std::string g_daemon = KOVRA_DAEMON_BINARY;

// How many connections each abusive client keeps open.
constexpr int kSilentLibp2pSockets = 200;
constexpr int kSlowBodies = 200;
constexpr int kSilentWebSockets = 50;
constexpr std::size_t kBodyBytes = 2'000'000;
// Big drafts per second (each 2 MB), from two clients.
constexpr int kDraftsPerSecond = 10;
// Address space the node may take (virtual, so above its resident peak).
constexpr rlim_t kMemoryCap = rlim_t{6} << 30;

// The node as a child process with its output in files.
class Daemon {
 public:
  explicit Daemon(std::filesystem::path root) : root_(std::move(root)) {
    static std::mt19937 rng(std::random_device{}());
    // Below the kernel's ephemeral range, where outgoing connections take ports.
    std::uniform_int_distribution<int> base(10000, 32600);
    do {
      tcp_ = static_cast<uint16_t>(base(rng));
    } while (!(port_free(tcp_) && port_free(tcp_ + 1) && port_free(tcp_ + 2) && port_free(tcp_ + 100)));
  }
  ~Daemon() { stop(); }

  bool start() {
    std::filesystem::create_directories(root_);
    std::vector<std::string> args = {g_daemon, "--tcp-port", std::to_string(tcp_), "--control-port",
                                     std::to_string(control()), "--telemetry-ws-port", std::to_string(tcp_ + 2)};
    std::vector<std::string> env = {"XDG_DATA_HOME=" + (root_ / "data").string(), "HOME=" + (root_ / "home").string(),
                                    "PATH=/usr/bin:/bin", "KOVRA_MDNS=off"};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, (root_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The machine is shared: a node that cannot bound its memory must fail
    // its own allocations, not push others' processes out. The child
    // inherits the limit.
    rlimit old_as{};
    getrlimit(RLIMIT_AS, &old_as);
    rlimit capped = old_as;
    capped.rlim_cur = std::min<rlim_t>(old_as.rlim_max, kMemoryCap);
    setrlimit(RLIMIT_AS, &capped);
    const int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data());
    setrlimit(RLIMIT_AS, &old_as);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) pid_ = -1;
    return pid_ > 0;
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int ws = 0;
    waitpid(pid_, &ws, 0);
    pid_ = -1;
  }

  bool running() {
    if (pid_ <= 0) return false;
    int ws = 0;
    if (waitpid(pid_, &ws, WNOHANG) == 0) return true;
    exit_text_ = WIFEXITED(ws) ? "exit status " + std::to_string(WEXITSTATUS(ws))
                               : "signal " + std::to_string(WTERMSIG(ws));
    pid_ = -1;
    return false;
  }
  const std::string& exit_text() const { return exit_text_; }
  pid_t pid() const { return pid_; }
  uint16_t tcp_port() const { return tcp_; }
  uint16_t control() const { return static_cast<uint16_t>(tcp_ + 1); }
  uint16_t websocket() const { return static_cast<uint16_t>(tcp_ + 100); }
  std::string out_path() const { return (root_ / "stdout").string(); }
  uint64_t log_bytes() const {
    std::error_code ec;
    auto n = std::filesystem::file_size(out_path(), ec);
    return ec ? 0 : n;
  }

  uint64_t rss_kib() const {
    std::string status = slurp("/proc/" + std::to_string(pid_) + "/status");
    auto at = status.find("VmRSS:");
    return at == std::string::npos ? 0 : std::strtoull(status.c_str() + at + 6, nullptr, 10);
  }
  uint64_t descriptors() const {
    std::error_code ec;
    uint64_t n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      ++n;
    }
    return n;
  }

 private:
  std::filesystem::path root_;
  uint16_t tcp_ = 0;
  pid_t pid_ = -1;
  std::string exit_text_;
};

// A blocking loopback socket with bounded reads and writes.
std::optional<tcp::socket> open_socket(asio::io_context& io, uint16_t port) {
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({asio::ip::address_v4::loopback(), port}, ec);
  if (ec) return std::nullopt;
  timeval tv{5, 0};
  setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(s.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return s;
}

// True when the node has closed (or reset) the socket; never blocks.
bool closed_by_peer(tcp::socket& s) {
  char c;
  const ssize_t n = ::recv(s.native_handle(), &c, 1, MSG_DONTWAIT | MSG_PEEK);
  if (n == 0) return true;
  if (n < 0) return !(errno == EAGAIN || errno == EWOULDBLOCK);
  // Data (a refusal, say): read it away and look again next round.
  char sink[4096];
  while (::recv(s.native_handle(), sink, sizeof sink, MSG_DONTWAIT) > 0) {
  }
  return false;
}

// Keeps `count` connections open with `open`, each given `tick` once a
// second; counts the ones the node closed.
class HeldConnections {
 public:
  using Open = std::function<std::optional<tcp::socket>(asio::io_context&)>;
  using Tick = std::function<void(tcp::socket&)>;

  HeldConnections(int count, Open open, Tick tick = {}) : count_(count), open_(std::move(open)), tick_(std::move(tick)) {}

  void run(const std::atomic<bool>& stop) {
    asio::io_context io;
    std::vector<std::optional<tcp::socket>> held(count_);
    while (!stop) {
      for (auto& s : held) {
        if (stop) break;
        if (s && closed_by_peer(*s)) {
          ++cut;
          s.reset();
        }
        if (!s) {
          s = open_(io);
          if (!s) ++failed_opens;
        } else if (tick_) {
          tick_(*s);
        }
      }
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  }

  std::atomic<uint64_t> cut{0};
  std::atomic<uint64_t> failed_opens{0};

 private:
  int count_;
  Open open_;
  Tick tick_;
};

// One keep-alive HTTP client; the status, or 0 when the exchange failed.
class HttpClient {
 public:
  explicit HttpClient(uint16_t port) : port_(port), stream_(io_) {}

  int call(bhttp::verb method, const std::string& target, const std::string& body = "") {
    boost::system::error_code ec;
    if (!connected_) {
      stream_.close();
      stream_.expires_after(std::chrono::seconds(10));
      stream_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_), ec);
      if (ec) return 0;
      connected_ = true;
    }
    bhttp::request<bhttp::string_body> req(method, target, 11);
    req.set(bhttp::field::host, "127.0.0.1");
    if (method == bhttp::verb::post) {
      req.set(bhttp::field::content_type, "application/json");
      req.body() = body;
      req.prepare_payload();
    }
    req.keep_alive(true);
    stream_.expires_after(std::chrono::seconds(10));
    bhttp::write(stream_, req, ec);
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(boost::none);
    if (!ec) bhttp::read(stream_, buffer_, parser, ec);
    if (ec || !parser.get().keep_alive()) connected_ = false;
    return ec ? 0 : static_cast<int>(parser.get().result_int());
  }

 private:
  uint16_t port_;
  asio::io_context io_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  bool connected_ = false;
};

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

void raise_descriptor_limit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

void BM_HostileSoak(benchmark::State& state) {
  raise_descriptor_limit();
  char tmpl[] = "/tmp/kovra-hostile-soak-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::filesystem::path root = tmpl;
  Daemon node(root / "node");
  if (!node.start()) {
    state.SkipWithError(("cannot start " + g_daemon).c_str());
    return;
  }
  // Up once its control API answers.
  {
    HttpClient probe(node.control());
    const auto give_up = Clock::now() + std::chrono::seconds(30);
    while (probe.call(bhttp::verb::get, "/node/status") != 200) {
      if (Clock::now() > give_up || !node.running()) {
        state.SkipWithError("node did not come up");
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  // The js peer, subscribed to the ledger and work topics, dials the node.
  asio::io_context js_io;
  kovra::interop::JsPeer js(js_io, "gossip_peer.mjs");
  if (!js.started()) {
    state.SkipWithError("js peers unavailable (run npm ci in interop/)");
    return;
  }
  for (const char* topic : {"kovra-ledger-tx", "kovra-work"}) js.call({{"cmd", "subscribe"}, {"topic", topic}});
  js.call({{"cmd", "quiet"}, {"on", true}});
  auto dialled = js.call({{"cmd", "dial"}, {"addr", "/ip4/127.0.0.1/tcp/" + std::to_string(node.tcp_port())}});
  if (!dialled || !dialled->at("ok").as_bool()) {
    state.SkipWithError("js peer could not dial the node");
    return;
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));  // subscriptions exchanged

  const uint64_t log_start = node.log_bytes();
  const uint64_t rss_start = node.rss_kib();
  const uint64_t fds_start = node.descriptors();
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;

  // Honest client.
  std::vector<double> honest_ms;
  uint64_t honest_failed = 0;
  threads.emplace_back([&] {
    HttpClient client(node.control());
    while (!stop) {
      const auto t0 = Clock::now();
      const int status = client.call(bhttp::verb::get, "/node/status");
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      if (status == 200) {
        honest_ms.push_back(ms);
      } else {
        ++honest_failed;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });

  // Silent sockets on the libp2p WebSocket port.
  HeldConnections silent_libp2p(kSilentLibp2pSockets, [&](asio::io_context& io) { return open_socket(io, node.websocket()); });
  // Unfinished 2 MB bodies, trickled.
  const std::string slow_head = "POST /submit-draft HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                "Content-Length: " + std::to_string(kBodyBytes) + "\r\n\r\n";
  // Short by more than a run's worth of one byte a second: never finished.
  const std::string slow_body(kBodyBytes - 4096, ' ');
  HeldConnections slow_bodies(
      kSlowBodies,
      [&](asio::io_context& io) -> std::optional<tcp::socket> {
        auto s = open_socket(io, node.control());
        if (!s) return s;
        boost::system::error_code ec;
        asio::write(*s, asio::buffer(slow_head), ec);
        if (!ec) asio::write(*s, asio::buffer(slow_body), ec);
        return s;
      },
      [](tcp::socket& s) {
        boost::system::error_code ec;
        s.non_blocking(true, ec);
        s.write_some(asio::buffer(" ", 1), ec);
        s.non_blocking(false, ec);
      });
  // "/ws/generate" sessions that never send a message.
  const std::string upgrade =
      "GET /ws/generate HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  HeldConnections silent_ws(kSilentWebSockets, [&](asio::io_context& io) -> std::optional<tcp::socket> {
    auto s = open_socket(io, node.control());
    if (!s) return s;
    boost::system::error_code ec;
    asio::write(*s, asio::buffer(upgrade), ec);
    char head[1024];
    const std::size_t n = ec ? 0 : s->read_some(asio::buffer(head), ec);
    if (ec || std::string_view(head, n).find(" 101 ") == std::string_view::npos) return std::nullopt;
    return s;
  });
  for (HeldConnections* held : {&silent_libp2p, &slow_bodies, &silent_ws}) {
    threads.emplace_back([held, &stop] { held->run(stop); });
  }

  // Big drafts: new work and scout ids each time.
  std::atomic<uint64_t> drafts_sent{0}, drafts_refused{0};
  std::string one_letter_words;
  while (one_letter_words.size() + 2 < kBodyBytes - 200) one_letter_words += "a ";
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      HttpClient client(node.control());
      for (uint64_t i = 0; !stop; ++i) {
        const std::string id = std::to_string(t) + "-" + std::to_string(i);
        const std::string body = R"({"work_id":"w-)" + id + R"(","scout_id":"scout-)" + id + R"(","draft_text":")" +
                                 one_letter_words + "\"}";
        const auto t0 = Clock::now();
        const int status = client.call(bhttp::verb::post, "/submit-draft", body);
        ++drafts_sent;
        if (status != 200) ++drafts_refused;
        std::this_thread::sleep_until(t0 + std::chrono::milliseconds(2000 / kDraftsPerSecond));
      }
    });
  }
  // Work broadcasts as fast as they are answered.
  std::atomic<uint64_t> broadcasts{0};
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      HttpClient client(node.control());
      for (uint64_t i = 0; !stop; ++i) {
        client.call(bhttp::verb::post, "/broadcast-work",
                    R"({"request_id":"spam","prompt_context":"spam spam spam","min_tokens":1})");
        ++broadcasts;
      }
    });
  }
  // Malformed ledger transactions from the js peer, in rounds.
  std::atomic<uint64_t> bad_gossip{0};
  threads.emplace_back([&] {
    while (!stop) {
      auto r = js.call({{"cmd", "publish_many"}, {"topic", "kovra-ledger-tx"}, {"count", 2000}, {"size", 64},
                        {"window", 64}},
                       std::chrono::seconds(120));
      if (!r) break;
      bad_gossip += 2000;
    }
  });

  uint64_t rss_peak = rss_start, fds_peak = fds_start;
  for (auto _ : state) {
    const auto until = Clock::now() + std::chrono::seconds(g_seconds);
    auto next_report = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < until && node.running()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      rss_peak = std::max(rss_peak, node.rss_kib());
      fds_peak = std::max(fds_peak, node.descriptors());
      if (Clock::now() >= next_report) {
        next_report += std::chrono::seconds(30);
        std::fprintf(stderr, "hostile soak: rss %llu MiB (peak %llu), fds %llu (peak %llu), log %llu MiB\n",
                     static_cast<unsigned long long>(node.rss_kib() / 1024),
                     static_cast<unsigned long long>(rss_peak / 1024),
                     static_cast<unsigned long long>(node.descriptors()), static_cast<unsigned long long>(fds_peak),
                     static_cast<unsigned long long>((node.log_bytes() - log_start) >> 20));
      }
    }
  }
  const bool survived = node.running();
  stop = true;
  for (auto& t : threads) t.join();
  // What the node keeps once every abusive client is gone (it hands freed
  // heap memory back a second after a burst of bodies ends).
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const uint64_t rss_after = node.rss_kib();
  const uint64_t log_bytes = node.log_bytes() - log_start;
  uint64_t log_lines = 0;
  {
    std::ifstream in(node.out_path(), std::ios::binary);
    in.seekg(static_cast<std::streamoff>(log_start));
    std::string line;
    while (std::getline(in, line)) ++log_lines;
  }

  const double p50 = percentile(honest_ms, 0.50), p99 = percentile(honest_ms, 0.99);
  const double worst = honest_ms.empty() ? 0 : *std::max_element(honest_ms.begin(), honest_ms.end());
  std::printf("\nhostile soak, %llu s, node %s\n", static_cast<unsigned long long>(g_seconds), g_daemon.c_str());
  std::printf("honest GET /node/status: %zu answered, %llu failed, p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
              honest_ms.size(), static_cast<unsigned long long>(honest_failed), p50, p99, worst);
  std::printf("node: rss %.1f MiB at start, peak %.1f MiB, %.1f MiB 5 s after the load; descriptors %llu at start, peak %llu; still running: %s\n",
              rss_start / 1024.0, rss_peak / 1024.0, rss_after / 1024.0, static_cast<unsigned long long>(fds_start),
              static_cast<unsigned long long>(fds_peak), survived ? "yes" : ("no, " + node.exit_text()).c_str());
  std::printf("log: %.1f MiB in %llu lines during the load\n", log_bytes / 1048576.0,
              static_cast<unsigned long long>(log_lines));
  std::printf("abusive clients: connections the node cut: libp2p-ws silent %llu, slow bodies %llu, silent ws %llu; "
              "drafts %llu (%llu not 200), broadcasts %llu, bad gossip %llu\n",
              static_cast<unsigned long long>(silent_libp2p.cut.load()),
              static_cast<unsigned long long>(slow_bodies.cut.load()),
              static_cast<unsigned long long>(silent_ws.cut.load()),
              static_cast<unsigned long long>(drafts_sent.load()), static_cast<unsigned long long>(drafts_refused.load()),
              static_cast<unsigned long long>(broadcasts.load()), static_cast<unsigned long long>(bad_gossip.load()));
  state.counters["honest_p99_ms"] = p99;
  state.counters["honest_failed"] = static_cast<double>(honest_failed);
  state.counters["rss_peak_mib"] = rss_peak / 1024.0;
  state.counters["rss_after_mib"] = rss_after / 1024.0;
  state.counters["fds_peak"] = static_cast<double>(fds_peak);
  state.counters["log_mib"] = log_bytes / 1048576.0;

  node.stop();
  std::filesystem::remove_all(root);
  if (!survived) state.SkipWithError("the node stopped during the soak");
}

void take_soak_flags(int& argc, char** argv) {
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with("--soak_seconds=")) {
      g_seconds = std::strtoull(argv[i] + 15, nullptr, 10);
    } else if (a.starts_with("--daemon=")) {
      g_daemon = std::string(a.substr(9));
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
}

}  // namespace

BENCHMARK(BM_HostileSoak)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  take_soak_flags(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
