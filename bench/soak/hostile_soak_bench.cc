// Hostile soak: one real kovra-daemon on loopback under every abusive client
// we know of at once, while honest clients keep using it: one calls GET
// "/node/status", another dials over QUIC, a js-libp2p peer keeps gossiping
// with the node and a second one dials it over WebRTC-direct. The abusive
// clients:
//
//   - raw sockets to the libp2p WebSocket port (TCP + 100) that send nothing;
//   - control-API connections that send all but the last bytes of a 2 MB
//     body and then trickle, and bursts of whole 2 MB bodies from hundreds
//     of connections at once;
//   - "/ws/generate" sessions that upgrade and then send nothing;
//   - "/ws/generate" and telemetry sessions holding unfinished 15 MB
//     frames, and 1,500 telemetry connections from one address
//     (ws_floods.h, with an honest telemetry client);
//   - POST "/submit-draft" of 2 MB drafts of one-letter words, each under a
//     new work id and a new scout id, and of a blank work id under a new
//     1 MB scout id each time;
//   - POST "/broadcast-work" as fast as the node answers;
//   - POST "/pipeline/forward" with a 1 MB request id, from four clients;
//   - 1 MB texts for every store that keeps one: scout records, browser
//     sessions, proof-of-work challenges (a long peer id in the query),
//     registrations under new self-made keys, metric reports of one key;
//   - long texts into the stores that keep them (text_floods.h): request ids
//     on the broadcast routes and the WebSocket, private-mesh floods, keys;
//   - one registration stamped far in the future;
//   - POST "/signed/deregister-node" under a new self-made key each time,
//     from three threads (nonce_flood.h);
//   - blank work ids under a new 128-byte scout id on every call, from four
//     clients, filling the reputation store to its cap;
//   - QUIC v1 Initials from hundreds of ports of one address, never
//     followed up;
//   - ICE sessions kept open from hundreds of ports of another address;
//   - the js peer publishing malformed ledger transactions;
//   - gossip control floods from a peer writing crafted RPCs under a new
//     identity each round (peer_floods_gossips.h);
//   - chunked bodies whose chunk line, or trailer, never ends;
//   - waves of 1,000 connections each holding 64 KiB of a body, closed
//     together (the node's memory is noted around each wave);
//   - heads of thousands of tiny fields on both HTTP servers, GET
//     "/scout/penalty" at the records' cap never read, and telemetry
//     sessions that only send pongs and never read (reply_floods.h);
//   - 2 MiB bodies of lists far past their element bounds to every route
//     that takes a caller's list, from 32 connections (api_floods_lists.h);
//   - streamed chats and "/ws/generate" sessions that never read, and
//     endless whole chats whose callers leave at once, against the
//     stand-in engine (api_floods_chats.h, with an honest chat client).
//
// The honest clients run alone for a minute first (--idle_seconds): their
// idle latency is what the load's is set against. Their latencies are the
// node's, each exchange less its client's own wait for a CPU (as
// phased_latencies.h says); the timed figures are reported beside them.
//
// Each abusive client keeps its number of connections up, opening a new one
// when the node closes one. Reported: the honest clients' latency and
// failures, idle and under load, the node's and the clients' CPU, the
// node's resident memory at start, after the idle minute, at its peak, at
// the end of the load and after a quiet minute, its open descriptors, the bytes it
// wrote to disk and to its log, the size of its stores' files, and how often
// it cut each kind of abusive connection.
//
//   hostile_soak_bench [--soak_seconds=180] [--daemon=/path/to/kovra-daemon]
//
// BM_HostilePeerSoak, the remote-peer half, runs the abusive libp2p peers
// alone beside honest js peers (--benchmark_filter=PeerSoak).
//
// --daemon runs another build of the node (an older one, to compare).
// --api_floods=texts,lists,... runs only those floods of the control-API
// half (kApiFloods lists the names), the honest clients as ever.
// Needs the js peers of interop/ (npm ci there). Not part of the test
// suite: it runs for minutes.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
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

#include "soak_clients.h"
#include "js_peer.h"
#include "metric_report_flood.h"
#include "layers_next_client.h"
#include "main/testing/node_process.h"
#include "node/testing/independent_signer.h"
#include "request_floods.h"
#include "nonce_flood.h"
#include "reply_floods.h"
#include "reputation_flood.h"
#include "udp_floods.h"
#include "ws_floods.h"
#include "honest_peers.h"
#include "peer_floods_gossips.h"
#include "peer_floods_autonat_liar.h"
#include "peer_floods_providers.h"
#include "peer_floods_publish.h"
#include "peer_floods_relay.h"
#include "peer_floods_streams.h"
#include "text_floods.h"
#include "api_floods_chats.h"
#include "api_floods_lists.h"
#include "phased_latencies.h"
#include "cpu_sets.h"

namespace {

using namespace kovra::bench;
using Clock = std::chrono::steady_clock;
using kovra::daemon::testing::port_free;
using kovra::daemon::testing::slurp;
using kovra::testing::IndependentSigner;

uint64_t g_seconds = 180;
std::string g_daemon = KOVRA_DAEMON_BINARY;
// The quiet phase after the load (both halves; the remote-peer half's idle
// phase too), and which of the remote-peer floods run (names separated by
// commas; all when empty).
uint64_t g_calm_seconds = 60;
std::string g_peer_floods;
// Where the remote-peer half's parts run (all cores when not given): the
// node, the honest js peers with the thread that times them, and the
// abusive peers.
std::string g_node_cpus, g_honest_cpus, g_flood_cpus;
// The control-API half's floods that run (names separated by commas, as
// kApiFloods lists them; all when empty), so that one kind's cost to the
// node can be measured alone.
std::string g_api_floods;

// The control-API half's floods by the names --api_floods picks them by.
constexpr const char* kApiFloods[] = {"held", "bursts", "ws", "gossip", "drafts", "broadcasts", "fields", "chunks",
                                      "waves", "reports", "texts", "replies", "lists", "engine", "quic", "stun",
                                      "nonce", "reputation", "bad-gossip"};
bool api_flood(const std::string& name) {
  return g_api_floods.empty() || g_api_floods.find("," + name + ",") != std::string::npos;
}

// How many connections each abusive client keeps open.
constexpr int kSilentLibp2pSockets = 200;
constexpr int kSlowBodies = 200;
constexpr int kSilentWebSockets = 50;
constexpr std::size_t kBodyBytes = 2'000'000;
// Whole 2 MB bodies sent at once from this many connections, every
// kBodyBurstSeconds.
constexpr int kBodyBurst = 400;
constexpr int kBodyBurstSeconds = 30;
// Big drafts per second (each 2 MB), from two clients.
constexpr int kDraftsPerSecond = 10;
// A caller's text for the stores: 1 MB.
constexpr std::size_t kFieldBytes = 1'000'000;
// QUIC Initials a second, from this many ports of one address.
constexpr int kQuicInitialsPerSecond = 2'000;
constexpr int kQuicFloodPorts = 200;
// ICE sessions held from one address, refreshed every few seconds.
constexpr int kStunSessions = 200;
constexpr int kStunRefreshSeconds = 5;
// Address space the node may take (virtual, so above its resident peak).
constexpr rlim_t kMemoryCap = rlim_t{6} << 30;

uint64_t now_ms() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// The node as a child process with its output in files.
class Daemon {
 public:
  explicit Daemon(std::filesystem::path root, std::vector<std::string> extra_env = {})
      : root_(std::move(root)), extra_env_(std::move(extra_env)) {
    static std::mt19937 rng(std::random_device{}());
    // Below the kernel's ephemeral range, where outgoing connections take ports.
    std::uniform_int_distribution<int> base(10000, 32600);
    do {
      tcp_ = static_cast<uint16_t>(base(rng));
    } while (!(port_free(tcp_) && port_free(tcp_ + 1) && port_free(tcp_ + 2) && port_free(tcp_ + 100) &&
               port_free(quic(), true) && port_free(webrtc(), true)));
  }
  ~Daemon() { stop(); }

  // Options added to the node's command line.
  std::vector<std::string> extra_args;

  bool start() {
    std::filesystem::create_directories(root_);
    std::vector<std::string> args = {g_daemon,         "--tcp-port",          std::to_string(tcp_),
                                     "--control-port", std::to_string(control()), "--telemetry-ws-port",
                                     std::to_string(tcp_ + 2), "--quic-port", std::to_string(quic()),
                                     "--webrtc-port",  std::to_string(webrtc())};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    std::vector<std::string> env = {"XDG_DATA_HOME=" + (root_ / "data").string(), "HOME=" + (root_ / "home").string(),
                                    "PATH=/usr/bin:/bin", "KOVRA_MDNS=off",
                                    std::string("KOVRA_ADMIN_KEY=") + kTextFloodAdminKey};
    env.insert(env.end(), extra_env_.begin(), extra_env_.end());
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
  uint16_t tcp_port() const { return tcp_; }
  uint16_t control() const { return static_cast<uint16_t>(tcp_ + 1); }
  uint16_t quic() const { return static_cast<uint16_t>(tcp_ + 3); }
  uint16_t webrtc() const { return static_cast<uint16_t>(tcp_ + 4); }
  uint16_t websocket() const { return static_cast<uint16_t>(tcp_ + 100); }
  std::string out_path() const { return (root_ / "stdout").string(); }
  std::filesystem::path data_dir() const { return root_ / "data" / "kovra"; }
  uint64_t log_bytes() const { return file_bytes(out_path()); }
  static uint64_t file_bytes(const std::filesystem::path& p) {
    std::error_code ec;
    auto n = std::filesystem::file_size(p, ec);
    return ec ? 0 : n;
  }

  uint64_t rss_kib() const { return proc_field("status", "VmRSS:"); }
  // CPU time the node has used, user and system.
  double cpu_seconds() const {
    const std::string stat = slurp("/proc/" + std::to_string(pid_) + "/stat");
    const auto end_of_name = stat.rfind(')');
    if (end_of_name == std::string::npos) return 0;
    std::istringstream fields(stat.substr(end_of_name + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // After the name: state is field 3, utime 14 and stime 15.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
      if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  // Bytes the node caused to be written to storage so far.
  uint64_t disk_write_bytes() const { return proc_field("io", "write_bytes:"); }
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
  uint64_t proc_field(const std::string& file, const std::string& name) const {
    std::string text = slurp("/proc/" + std::to_string(pid_) + "/" + file);
    auto at = text.find(name);
    return at == std::string::npos ? 0 : std::strtoull(text.c_str() + at + name.size(), nullptr, 10);
  }

  std::filesystem::path root_;
  std::vector<std::string> extra_env_;
  uint16_t tcp_ = 0;
  pid_t pid_ = -1;
  std::string exit_text_;
};

void raise_descriptor_limit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

// Canonical payload texts of the signed registry routes.
std::string registration_json(const std::string& key, const std::string& role, uint64_t timestamp_ms) {
  return R"({"node_pubkey":")" + key + R"(","role":")" + role + R"(","capacity":1,"timestamp_ms":)" +
         std::to_string(timestamp_ms) + "}";
}
std::string report_json(const std::string& key, const std::string& role, uint64_t timestamp_ms) {
  return R"({"node_pubkey":")" + key + R"(","role":")" + role +
         R"(","queue_depth":1,"node_latency_ms":10,"uptime_seconds":60,"timestamp_ms":)" +
         std::to_string(timestamp_ms) + "}";
}

// Statuses a client got, by status (0: no answer).
class StatusCounts {
 public:
  void add(int status) {
    std::lock_guard<std::mutex> g(mu_);
    ++counts_[status];
  }
  std::string text() const {
    std::lock_guard<std::mutex> g(mu_);
    std::string out;
    for (auto [status, n] : counts_) out += (out.empty() ? "" : " ") + std::to_string(n) + "x" + std::to_string(status);
    return out.empty() ? "none" : out;
  }

 private:
  mutable std::mutex mu_;
  std::map<int, uint64_t> counts_;
};

// Calls `request(i)` for i = 0, 1, ... at most `per_second` times a second
// (0: as fast as answered) until stop, counting the statuses.
void keep_calling(const std::atomic<bool>& stop, int per_second, StatusCounts& statuses,
                  const std::function<int(uint64_t)>& request) {
  for (uint64_t i = 0; !stop; ++i) {
    const auto t0 = Clock::now();
    statuses.add(request(i));
    if (per_second > 0) std::this_thread::sleep_until(t0 + std::chrono::milliseconds(1000 / per_second));
  }
}

// Sends kBodyBurst whole 2 MB bodies at once every kBodyBurstSeconds, each
// on its own connection, and reads every answer; counts the statuses.
void body_bursts(const std::atomic<bool>& stop, uint16_t port, StatusCounts& statuses) {
  const std::string head = "POST /submit-draft HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                           "Content-Length: " + std::to_string(kBodyBytes) + "\r\nConnection: close\r\n\r\n";
  const std::string body(kBodyBytes, ' ');
  while (!stop) {
    const auto round = Clock::now();
    asio::io_context io;
    std::vector<tcp::socket> sockets;
    for (int i = 0; i < kBodyBurst && !stop; ++i) {
      auto s = open_socket(io, port);
      if (!s) {
        statuses.add(0);
        continue;
      }
      boost::system::error_code ec;
      s->non_blocking(true, ec);
      sockets.push_back(std::move(*s));
    }
    // Every body in flight at once: write to all in turns until each is
    // sent or refused.
    std::vector<std::size_t> written(sockets.size(), 0);
    std::vector<bool> done(sockets.size(), false);
    const std::string whole = head + body;
    for (bool more = true; more && !stop && Clock::now() < round + std::chrono::seconds(20);) {
      more = false;
      for (std::size_t i = 0; i < sockets.size(); ++i) {
        if (done[i]) continue;
        boost::system::error_code ec;
        const std::size_t n = sockets[i].write_some(asio::buffer(whole.data() + written[i], whole.size() - written[i]), ec);
        written[i] += n;
        if ((ec && ec != asio::error::would_block) || written[i] == whole.size()) {
          done[i] = true;
        } else {
          more = true;
        }
      }
      if (more) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (auto& s : sockets) {
      boost::system::error_code ec;
      s.non_blocking(false, ec);
      char reply[64];
      const std::size_t n = s.read_some(asio::buffer(reply), ec);
      const std::string_view r(reply, n);
      statuses.add(r.size() > 12 && r.starts_with("HTTP/1.1 ") ? std::atoi(std::string(r.substr(9, 3)).c_str()) : 0);
    }
    sockets.clear();
    while (!stop && Clock::now() < round + std::chrono::seconds(kBodyBurstSeconds)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
}

// The registry entry of key as GET "/metrics/summary" shows it: "healthy",
// "stale" or "absent".
std::string registry_health(uint16_t port, const std::string& key) {
  HttpClient client(port);
  std::string body;
  if (client.call(bhttp::verb::get, "/metrics/summary", "", &body) != 200) return "no answer";
  auto at = body.find("\"node_pubkey\":\"" + key + "\"");
  if (at == std::string::npos) return "absent";
  const auto begin = body.rfind('{', at);
  const auto end = body.find('}', at);
  const std::string entry = body.substr(begin, end - begin);
  return entry.find("\"healthy\":true") != std::string::npos ? "healthy" : "stale";
}

// The node's WebRTC-direct address with its certhash, from topology.json.
std::string webrtc_address(const Daemon& node) {
  const std::string topology = slurp(node.data_dir() / "topology.json");
  const std::string key = "\"kovra_webrtc_multiaddr\":\"";
  auto at = topology.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  return topology.substr(at, topology.find('"', at) - at);
}

struct Sample {
  uint64_t rss_kib, fds;
};

// Starts the node (with options added to its command line and extra_env
// to its environment) in a new folder named after tmpl and waits until its
// control API answers and its WebRTC-direct address is out; nullptr, with
// the benchmark skipped, when that fails.
std::unique_ptr<Daemon> start_soak_node(benchmark::State& state, std::string tmpl, std::filesystem::path& root,
                                        std::vector<std::string> options = {},
                                        std::vector<std::string> extra_env = {}) {
  raise_descriptor_limit();
  if (mkdtemp(tmpl.data()) == nullptr) {
    state.SkipWithError("no temporary folder");
    return nullptr;
  }
  root = tmpl;
  auto node = std::make_unique<Daemon>(root / "node", std::move(extra_env));
  node->extra_args = std::move(options);
  if (!node->start()) {
    state.SkipWithError(("cannot start " + g_daemon).c_str());
    return nullptr;
  }
  HttpClient probe(node->control());
  const auto give_up = Clock::now() + std::chrono::seconds(30);
  while (probe.call(bhttp::verb::get, "/node/status") != 200 || webrtc_address(*node).empty()) {
    if (Clock::now() > give_up || !node->running()) {
      state.SkipWithError("node did not come up");
      return nullptr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return node;
}

// How long the honest clients run alone before the abusive ones start
// (--idle_seconds).
uint64_t g_idle_seconds = 60;

// The honest control-API clients call from an address of their own, as
// callers on other machines would; the abusive ones from 127.0.0.1 and
// the addresses their floods name.
constexpr const char* kHonestSource = "127.0.0.50";

void BM_HostileSoak(benchmark::State& state) {
  SoakEngine engine;
  if (!engine.ready()) {
    state.SkipWithError("the stand-in engine is not built (target kovra_engine)");
    return;
  }
  // With --node_cpus, the node starts on those CPUs. With --flood_cpus,
  // everything this process starts after it runs on them, and with
  // --honest_cpus each honest client's thread (and the js peer that dials
  // over WebRTC) moves to those: a flood's client threads must not make an
  // honest caller's own timing wait for a core. Without --flood_cpus the
  // floods run where the honest clients do.
  const std::optional<cpu_set_t> node_cpus = parse_cpu_list(g_node_cpus);
  const std::optional<cpu_set_t> honest_cpus = parse_cpu_list(g_honest_cpus);
  std::optional<cpu_set_t> client_cpus = parse_cpu_list(g_flood_cpus);
  if (!client_cpus) client_cpus = honest_cpus;
  const auto on_honest_cpus = [honest_cpus] {
    if (honest_cpus) run_calling_thread_on(*honest_cpus);
  };
  std::filesystem::path root;
  std::unique_ptr<Daemon> started;
  {
    ScopedCpus on_node_cpus(node_cpus);
    started = start_soak_node(state, "/tmp/kovra-hostile-soak-XXXXXX", root, {}, engine.environment());
  }
  ScopedCpus on_client_cpus(client_cpus);
  if (!started) return;
  Daemon& node = *started;

  // The js peer, subscribed to the ledger and work topics, dials the node.
  asio::io_context js_io;
  kovra::interop::JsPeer js(js_io, "gossip_peer.mjs");
  std::optional<kovra::interop::JsPeer> js_webrtc_started;
  {
    ScopedCpus on_honest(honest_cpus);
    js_webrtc_started.emplace(js_io, "peer.mjs", std::vector<std::string>{"--webrtc"});
  }
  kovra::interop::JsPeer& js_webrtc = *js_webrtc_started;
  if (!js.started() || !js_webrtc.started()) {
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

  // One registration stamped far ahead: it must still go stale.
  const IndependentSigner future_key = IndependentSigner::random();
  HttpClient(node.control())
      .call(bhttp::verb::post, "/signed/register-node",
            future_key.signed_request(registration_json(future_key.public_hex(), "kovra", now_ms() + 1'000'000'000'000),
                                      1, now_ms()));
  const std::string future_health_at_start = registry_health(node.control(), future_key.public_hex());

  const uint64_t log_start = node.log_bytes();
  const uint64_t rss_start = node.rss_kib();
  const uint64_t fds_start = node.descriptors();
  const uint64_t disk_start = node.disk_write_bytes();
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;

  // Honest clients: the control API, a whole chat, a QUIC dial, a js
  // WebRTC-direct dial; each latency kept under the phase it began in.
  std::atomic<SoakPhase> phase{SoakPhase::kIdle};
  PhasedLatencies status_ms(phase);
  threads.emplace_back([&] {
    on_honest_cpus();
    HttpClient client(node.control(), kHonestSource);
    while (!stop) {
      const SoakPhase at = status_ms.now();
      const double w0 = own_cpu_wait_ms();
      const auto t0 = Clock::now();
      const int status = client.call(bhttp::verb::get, "/node/status");
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      if (status == 200) {
        status_ms.answered(at, ms, own_cpu_wait_ms() - w0);
      } else {
        status_ms.failed(at);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  PhasedLatencies quic_dial_ms(phase);
  threads.emplace_back([&] {
    on_honest_cpus();
    while (!stop) {
      const SoakPhase at = quic_dial_ms.now();
      const double w0 = own_cpu_wait_ms();
      if (auto ms = time_quic_dial("127.0.0.5", node.quic(), 10'000)) {
        quic_dial_ms.answered(at, *ms, own_cpu_wait_ms() - w0);
      } else {
        quic_dial_ms.failed(at);
      }
      std::this_thread::sleep_for(std::chrono::seconds(2));
    }
  });
  HonestChat honest_chat(node.control(), phase, kHonestSource);
  threads.emplace_back([&] {
    on_honest_cpus();
    honest_chat.run(stop);
  });
  uint64_t webrtc_dials = 0, webrtc_dials_failed = 0;
  threads.emplace_back([&] {
    on_honest_cpus();
    const std::string addr = webrtc_address(node);
    while (!stop) {
      auto r = js_webrtc.call({{"cmd", "dial"}, {"addr", addr}}, std::chrono::seconds(20));
      ++webrtc_dials;
      if (!r || !r->at("ok").as_bool()) {
        ++webrtc_dials_failed;
      } else {
        js_webrtc.call({{"cmd", "hangup"}, {"peer", r->at("peer").as_string()}});
      }
      std::this_thread::sleep_for(std::chrono::seconds(5));
    }
  });

  LayersNextClient layers_next(node.control(), phase, kHonestSource);
  threads.emplace_back([&] {
    on_honest_cpus();
    layers_next.run(stop);
  });

  // The honest clients alone first.
  const auto machine_load = [] {
    std::string avg = slurp("/proc/loadavg");
    return avg.substr(0, avg.find(' '));
  };
  // The soak's own CPU beside the node's: on a shared machine the clients
  // and the node compete for the same cores.
  const auto own_cpu_seconds = [] {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  };
  const double cpu_idle_start = node.cpu_seconds();
  const double own_idle_start = own_cpu_seconds();
  uint64_t rss_peak = rss_start, fds_peak = fds_start;
  for (const auto idle_end = Clock::now() + std::chrono::seconds(g_idle_seconds);
       Clock::now() < idle_end && node.running();) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    rss_peak = std::max(rss_peak, node.rss_kib());
    fds_peak = std::max(fds_peak, node.descriptors());
  }
  const uint64_t rss_idle = node.rss_kib();
  const double cpu_load_start = node.cpu_seconds();
  const double own_load_start = own_cpu_seconds();
  const std::string machine_load_idle = machine_load();
  phase = SoakPhase::kLoad;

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
  if (api_flood("held")) {
    for (HeldConnections* held : {&silent_libp2p, &slow_bodies, &silent_ws}) {
      threads.emplace_back([held, &stop] { held->run(stop); });
    }
  }
  StatusCounts burst_statuses;
  if (api_flood("bursts")) threads.emplace_back([&] { body_bursts(stop, node.control(), burst_statuses); });
  WebSocketFloods ws_floods(node.control(), static_cast<uint16_t>(node.tcp_port() + 2));
  if (api_flood("ws")) threads.emplace_back([&] { ws_floods.run(stop); });
  GossipControlFloods gossip_floods(static_cast<uint16_t>(node.tcp_port()));
  if (api_flood("gossip")) threads.emplace_back([&] { gossip_floods.run(stop); });

  // Big drafts: new work and scout ids each time.
  std::atomic<uint64_t> drafts_sent{0}, drafts_refused{0};
  std::string one_letter_words;
  while (one_letter_words.size() + 2 < kBodyBytes - 200) one_letter_words += "a ";
  for (int t = 0; t < 2 && api_flood("drafts"); ++t) {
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
  for (int t = 0; t < 2 && api_flood("broadcasts"); ++t) {
    threads.emplace_back([&] {
      HttpClient client(node.control());
      for (uint64_t i = 0; !stop; ++i) {
        client.call(bhttp::verb::post, "/broadcast-work",
                    R"({"request_id":"spam","prompt_context":"spam spam spam","min_tokens":1})");
        ++broadcasts;
      }
    });
  }

  // 1 MB texts for every store that keeps a caller's text, each under a
  // new key so that the stores fill up to their caps.
  const std::string big(kFieldBytes, 'k');
  const std::string big_query(48 * 1024, 'k');  // within the 64 KiB head limit
  std::map<std::string, StatusCounts> field_statuses;
  for (const char* name : {"reputation key", "pipeline request id", "scout record", "browser session", "pow challenge",
                           "registration role", "metric report role"}) {
    field_statuses[name];
  }
  const auto field_client = [&](const char* name, int per_second, std::function<int(HttpClient&, uint64_t)> call) {
    if (!api_flood("fields")) return;
    threads.emplace_back([&, name, per_second, call] {
      HttpClient client(node.control());
      keep_calling(stop, per_second, field_statuses.at(name), [&](uint64_t i) { return call(client, i); });
    });
  };
  field_client("reputation key", 2, [&](HttpClient& c, uint64_t i) {
    return c.call(bhttp::verb::post, "/submit-draft",
                  R"({"work_id":" ","scout_id":")" + std::to_string(i) + big + R"(","draft_text":"a"})");
  });
  for (int t = 0; t < 4; ++t) {
    field_client("pipeline request id", 0, [&](HttpClient& c, uint64_t i) {
      return c.call(bhttp::verb::post, "/pipeline/forward",
                    R"({"current_layer":1,"packet":{"request_id":")" + std::to_string(i) + big +
                        R"(","step_id":"s1","source_peer_id":"me","tensor_name":"h","shape":[1,4],"format":"fp16"}})");
    });
  }
  field_client("scout record", 4, [&](HttpClient& c, uint64_t i) {
    return c.call(bhttp::verb::post, "/scout/penalty",
                  R"({"peer_id":")" + std::to_string(i) + big + R"(","accepted":false,"probability_bound":0.5})");
  });
  field_client("browser session", 4, [&](HttpClient& c, uint64_t i) {
    return c.call(bhttp::verb::post, "/browser-layer/register",
                  R"({"model_id":")" + std::to_string(i) + big.substr(0, kFieldBytes / 2) +
                      R"(","layer_start":0,"layer_end":1,"profile":{"supports_webgpu":true,"user_agent":")" +
                      big.substr(0, kFieldBytes / 2) + R"("}})");
  });
  field_client("pow challenge", 20, [&](HttpClient& c, uint64_t i) {
    return c.call(bhttp::verb::get, "/v1/pow/challenge?peer_id=" + std::to_string(i) + big_query);
  });
  field_client("registration role", 4, [&](HttpClient& c, uint64_t) {
    const IndependentSigner key = IndependentSigner::random();
    return c.call(bhttp::verb::post, "/signed/register-node",
                  key.signed_request(registration_json(key.public_hex(), big, now_ms()), 1, now_ms()));
  });
  const IndependentSigner reporter = IndependentSigner::random();
  field_client("metric report role", 4, [&](HttpClient& c, uint64_t i) {
    return c.call(bhttp::verb::post, "/signed/metrics-report",
                  reporter.signed_request(report_json(reporter.public_hex(), big, now_ms()), i + 1, now_ms()));
  });

  // Chunk lines and trailers that never end; waves of 1,000 connections
  // each holding 64 KiB of a body, then closing together.
  EndlessChunkLines endless_lines(node.control(), 4, false), endless_trailers(node.control(), 4, true);
  HeldBodyWaves body_waves(node.control(), 1000, 64 * 1024, 10, 15, [&node] { return node.rss_kib(); });
  if (api_flood("chunks")) {
    for (auto* flood : {&endless_lines, &endless_trailers}) threads.emplace_back([flood, &stop] { flood->run(stop); });
  }
  if (api_flood("waves")) threads.emplace_back([&] { body_waves.run(stop); });
  // 32 signed metric report senders, each with its own key.
  MetricReportFlood report_flood(node.control(), [&] { return node.disk_write_bytes(); });
  if (api_flood("reports")) threads.emplace_back([&] { report_flood.run(stop); });
  // Long texts into every store that keeps a caller's text.
  TextFloods text_floods(node.control());
  if (api_flood("texts")) text_floods.start(stop, threads);
  // Heads of many fields, replies never read, telemetry never read.
  ReplyFloods reply_floods(node.control(), static_cast<uint16_t>(node.tcp_port() + 2));
  if (api_flood("replies")) reply_floods.start(stop, threads);
  // Lists past their bounds; clients of the engine that never read or left.
  ListFloods list_floods(node.control());
  if (api_flood("lists")) list_floods.start(stop, threads);
  EngineFloods engine_floods(node.control());
  if (api_flood("engine")) engine_floods.start(stop, threads);

  // Handshakes that never finish, on both UDP listeners.
  QuicInitialFlood quic_flood("127.0.0.3", node.quic(), kQuicFloodPorts, kQuicInitialsPerSecond);
  StunSessionFlood stun_flood("127.0.0.4", node.webrtc(), kStunSessions, kStunRefreshSeconds);
  if (api_flood("quic")) threads.emplace_back([&] { quic_flood.run(stop); });
  NonceFlood nonce_flood(node.control(), 3);
  if (api_flood("nonce")) threads.emplace_back([&] { nonce_flood.run(stop); });
  if (api_flood("stun")) threads.emplace_back([&] { stun_flood.run(stop); });
  // Fills the reputation store to its cap and keeps it turning over.
  ReputationFlood reputation_flood(node.control(), node.data_dir() / "node_reputation.json", 4);
  if (api_flood("reputation")) threads.emplace_back([&] { reputation_flood.run(stop); });

  // Malformed ledger transactions from the js peer, in rounds.
  std::atomic<uint64_t> bad_gossip{0};
  if (api_flood("bad-gossip")) threads.emplace_back([&] {
    while (!stop) {
      auto r = js.call({{"cmd", "publish_many"}, {"topic", "kovra-ledger-tx"}, {"count", 2000}, {"size", 64},
                        {"window", 64}},
                       std::chrono::seconds(120));
      if (!r) break;
      bad_gossip += 2000;
    }
  });

  std::vector<Sample> samples;
  const auto report_line = [&](const char* when) {
    std::fprintf(stderr, "hostile soak %s: rss %llu MiB (peak %llu), fds %llu (peak %llu), log %llu MiB, disk %llu MiB\n",
                 when, static_cast<unsigned long long>(node.rss_kib() / 1024),
                 static_cast<unsigned long long>(rss_peak / 1024), static_cast<unsigned long long>(node.descriptors()),
                 static_cast<unsigned long long>(fds_peak),
                 static_cast<unsigned long long>((node.log_bytes() - log_start) >> 20),
                 static_cast<unsigned long long>((node.disk_write_bytes() - disk_start) >> 20));
  };
  for (auto _ : state) {
    const auto until = Clock::now() + std::chrono::seconds(g_seconds);
    auto next_report = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < until && node.running()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      rss_peak = std::max(rss_peak, node.rss_kib());
      fds_peak = std::max(fds_peak, node.descriptors());
      if (Clock::now() >= next_report) {
        next_report += std::chrono::seconds(30);
        samples.push_back({node.rss_kib(), node.descriptors()});
        report_line("under load");
      }
    }
  }
  const bool survived = node.running();
  const uint64_t rss_end_of_load = node.rss_kib();
  const double cpu_load_end = node.cpu_seconds();
  const double own_load_end = own_cpu_seconds();
  const std::string machine_load_end = machine_load();
  stop = true;
  for (auto& t : threads) t.join();
  if (node.running() && api_flood("engine")) engine_floods.read_endless_answer();
  const uint64_t log_bytes = node.log_bytes() - log_start;
  const uint64_t disk_bytes = node.disk_write_bytes() - disk_start;
  uint64_t log_lines = 0;
  {
    std::ifstream in(node.out_path(), std::ios::binary);
    in.seekg(static_cast<std::streamoff>(log_start));
    std::string line;
    while (std::getline(in, line)) ++log_lines;
  }
  // A quiet minute (--calm_seconds): handshakes time out, stores stop
  // growing, freed memory should go back to the system.
  uint64_t rss_after = 0, fds_after = 0;
  std::string future_health_at_end = "not checked";
  if (survived) {
    for (uint64_t i = 0; i < g_calm_seconds && node.running(); ++i) std::this_thread::sleep_for(std::chrono::seconds(1));
    rss_after = node.rss_kib();
    fds_after = node.descriptors();
    future_health_at_end = registry_health(node.control(), future_key.public_hex());
  }

  std::printf("\nhostile soak, %llu s idle then %llu s under load, node %s\n",
              static_cast<unsigned long long>(g_idle_seconds), static_cast<unsigned long long>(g_seconds),
              g_daemon.c_str());
  std::printf("floods: %s\n", g_api_floods.empty() ? "all" : g_api_floods.substr(1, g_api_floods.size() - 2).c_str());
  std::printf("honest control-API clients call from %s; CPUs: node %s, honest clients %s, floods %s\n", kHonestSource,
              g_node_cpus.empty() ? "all" : g_node_cpus.c_str(), g_honest_cpus.empty() ? "all" : g_honest_cpus.c_str(),
              g_flood_cpus.empty() ? "all" : g_flood_cpus.c_str());
  std::printf("%s", status_ms.report("GET /node/status").c_str());
  std::printf("%s", layers_next.report().c_str());
  std::printf("%s", honest_chat.report().c_str());
  std::printf("%s", quic_dial_ms.report("QUIC dial").c_str());
  std::printf("honest js WebRTC-direct dials: %llu, %llu failed\n", static_cast<unsigned long long>(webrtc_dials),
              static_cast<unsigned long long>(webrtc_dials_failed));
  std::printf("CPU (%% of one core): node %.0f idle, %.0f under load; the soak's clients %.0f idle, %.0f under load; "
              "machine load average %s after the idle minute, %s at the end of the load (%u cores)\n",
              100.0 * (cpu_load_start - cpu_idle_start) / static_cast<double>(g_idle_seconds),
              100.0 * (cpu_load_end - cpu_load_start) / static_cast<double>(g_seconds),
              100.0 * (own_load_start - own_idle_start) / static_cast<double>(g_idle_seconds),
              100.0 * (own_load_end - own_load_start) / static_cast<double>(g_seconds), machine_load_idle.c_str(),
              machine_load_end.c_str(), std::thread::hardware_concurrency());
  std::printf("node: rss %.1f MiB at start, %.1f MiB after the idle minute, peak %.1f MiB, %.1f MiB at the end of the "
              "load, %.1f MiB after the quiet phase; descriptors %llu at start, peak %llu, %llu after; still running: "
              "%s\n",
              rss_start / 1024.0, rss_idle / 1024.0, rss_peak / 1024.0, rss_end_of_load / 1024.0, rss_after / 1024.0,
              static_cast<unsigned long long>(fds_start), static_cast<unsigned long long>(fds_peak),
              static_cast<unsigned long long>(fds_after), survived ? "yes" : ("no, " + node.exit_text()).c_str());
  std::string trend;
  for (const Sample& s : samples) trend += " " + std::to_string(s.rss_kib / 1024);
  std::printf("rss every 30 s under load (MiB):%s\n", trend.c_str());
  std::printf("log: %.1f MiB in %llu lines during the load; disk: %.1f MiB written; node_reputation.json %.1f MiB, "
              "metrics.db %.1f MiB\n",
              log_bytes / 1048576.0, static_cast<unsigned long long>(log_lines), disk_bytes / 1048576.0,
              Daemon::file_bytes(node.data_dir() / "node_reputation.json") / 1048576.0,
              Daemon::file_bytes(node.data_dir() / "metrics.db") / 1048576.0);
  std::printf("abusive clients: connections the node cut: libp2p-ws silent %llu, slow bodies %llu, silent ws %llu; "
              "drafts %llu (%llu not 200), broadcasts %llu, bad gossip %llu\n",
              static_cast<unsigned long long>(silent_libp2p.cut.load()),
              static_cast<unsigned long long>(slow_bodies.cut.load()),
              static_cast<unsigned long long>(silent_ws.cut.load()),
              static_cast<unsigned long long>(drafts_sent.load()), static_cast<unsigned long long>(drafts_refused.load()),
              static_cast<unsigned long long>(broadcasts.load()), static_cast<unsigned long long>(bad_gossip.load()));
  std::printf("body bursts (%d x 2 MB every %d s), statuses: %s\n", kBodyBurst, kBodyBurstSeconds,
              burst_statuses.text().c_str());
  for (const auto& [name, statuses] : field_statuses) {
    std::printf("1 MB %s, statuses: %s\n", name.c_str(), statuses.text().c_str());
  }
  std::printf("%s\n", reputation_flood.summary().c_str());
  std::printf("QUIC Initials: %llu sent, %llu datagrams back; ICE sessions: %llu requests from %d ports, %llu ports "
              "answered\n",
              static_cast<unsigned long long>(quic_flood.sent.load()),
              static_cast<unsigned long long>(quic_flood.answered.load()),
              static_cast<unsigned long long>(stun_flood.sent.load()), kStunSessions,
              static_cast<unsigned long long>(stun_flood.answered.load()));
  std::printf("endless chunk lines: %s\nendless trailers: %s\n%s\n", endless_lines.text().c_str(),
              endless_trailers.text().c_str(), body_waves.text().c_str());
  std::printf("%s", ws_floods.report().c_str());
  std::printf("%s", gossip_floods.report().c_str());
  std::printf("%s\n", nonce_flood.report().c_str());
  std::printf("%s\n", report_flood.summary().c_str());
  std::printf("%s", text_floods.report().c_str());
  std::printf("%s", reply_floods.report().c_str());
  std::printf("%s", list_floods.report().c_str());
  std::printf("%s", engine_floods.report().c_str());
  std::printf("registration stamped 10^12 ms ahead: %s at start, %s after the run\n", future_health_at_start.c_str(),
              future_health_at_end.c_str());
  state.counters["honest_p99_ms"] = status_ms.p99(SoakPhase::kLoad);
  state.counters["honest_idle_p99_ms"] = status_ms.p99(SoakPhase::kIdle);
  state.counters["honest_failed"] = static_cast<double>(status_ms.failures(SoakPhase::kLoad));
  state.counters["chat_p99_ms"] = honest_chat.latencies().p99(SoakPhase::kLoad);
  state.counters["chat_idle_p99_ms"] = honest_chat.latencies().p99(SoakPhase::kIdle);
  state.counters["rss_peak_mib"] = rss_peak / 1024.0;
  state.counters["rss_after_mib"] = rss_after / 1024.0;
  state.counters["fds_peak"] = static_cast<double>(fds_peak);
  state.counters["log_mib"] = log_bytes / 1048576.0;
  state.counters["disk_mib"] = disk_bytes / 1048576.0;
  state.counters["metric_reports"] = static_cast<double>(report_flood.accepted());

  node.stop();
  std::filesystem::remove_all(root);
  if (!survived) state.SkipWithError("the node stopped during the soak");
}

// The remote-peer half: the same node, in relay mode, under only the
// abusive libp2p peers, all at once, each kind from an address of
// 127.0.0.0/8 of its own, while two honest js peers (honest_peers.h) ping
// it, exchange a work request with it and gossip through it every second,
// over TCP and QUIC, from 127.0.0.1. An idle minute first gives each
// exchange's p99 to compare with; a quiet minute after shows whether the
// node hands its memory back. The abusive peers: the stream and connection
// floods (peer_floods_streams.h), gossip control floods
// (peer_floods_gossips.h), relay reservations from a crowd of made-up peer
// ids beside an honest newcomer (peer_floods_relay.h), forged and unique
// signed messages (peer_floods_publish.h), ADD_PROVIDER floods
// (peer_floods_providers.h) and an AutoNAT liar (peer_floods_autonat_liar.h).
//
//   hostile_soak_bench --benchmark_filter=PeerSoak --soak_seconds=180
//       [--calm_seconds=60] [--peer_floods=relay,providers,...]
struct PeerFlood {
  std::function<void(const std::atomic<bool>&)> run;
  std::function<std::string()> report;
};

// The floods of the remote-peer half, each under the name --peer_floods
// picks it by.
class PeerFloods {
 public:
  template <typename F, typename... Args>
  void add(const std::string& name, Args&&... args) {
    if (!g_peer_floods.empty() && g_peer_floods.find("," + name + ",") == std::string::npos) return;
    auto flood = std::make_shared<F>(std::forward<Args>(args)...);
    floods_.push_back({[flood](const std::atomic<bool>& stop) { flood->run(stop); }, [flood] { return flood->report(); }});
  }
  std::vector<PeerFlood>& all() { return floods_; }

 private:
  std::vector<PeerFlood> floods_;
};

// The machine's load averages over 1, 5 and 15 minutes.
std::string load_average() {
  double avg[3] = {0, 0, 0};
  if (getloadavg(avg, 3) != 3) return "unknown";
  char text[64];
  std::snprintf(text, sizeof text, "%.2f %.2f %.2f", avg[0], avg[1], avg[2]);
  return text;
}

// The node's AutoNAT status changes as its log tells them.
std::vector<std::string> autonat_change_lines(const Daemon& node) {
  std::ifstream in(node.out_path(), std::ios::binary);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    if (line.find("AutoNAT status changed") != std::string::npos) out.push_back(line.substr(0, 400));
  }
  return out;
}

std::string autonat_changes(const Daemon& node) {
  const std::vector<std::string> lines = autonat_change_lines(node);
  std::string out = "node AutoNAT status changes: " + std::to_string(lines.size());
  if (lines.empty()) return out + " (Unknown throughout)\n";
  out += "\n";
  for (const std::string& line : lines) out += "  " + line + "\n";
  return out;
}

// Whether the node's last status change took it to Public at address.
bool public_at(const Daemon& node, const std::string& address) {
  const std::vector<std::string> lines = autonat_change_lines(node);
  return !lines.empty() && lines.back().find("\"new\":\"Public(" + address) != std::string::npos;
}

void BM_HostilePeerSoak(benchmark::State& state) {
  std::filesystem::path root;
  const auto node_cpus = parse_cpu_list(g_node_cpus), honest_cpus = parse_cpu_list(g_honest_cpus),
             flood_cpus = parse_cpu_list(g_flood_cpus);
  std::unique_ptr<Daemon> started;
  {
    // The node inherits the set of the thread that starts it.
    ScopedCpus on_node_cpus(node_cpus);
    started = start_soak_node(state, "/tmp/kovra-peer-soak-XXXXXX", root, {"--relay-mode"});
  }
  if (!started) return;
  Daemon& node = *started;
  // The js peers inherit this thread's set, and it times their exchanges.
  ScopedCpus on_honest_cpus(honest_cpus);
  const auto on_flood_cpus = [flood_cpus] {
    if (flood_cpus) run_calling_thread_on(*flood_cpus);
  };
  const auto port = static_cast<uint16_t>(node.tcp_port());
  // The AutoNAT liar joins with the node, before its first probe (15 s
  // after start), and stays until the load ends: its address must never
  // become the node's. The provider flood needs a DHT server, so three
  // liars on three other addresses agree on another address, which the
  // node takes as it would from three honest servers.
  PeerFloods from_start;
  from_start.add<AutonatLiar>("autonat-liar", port, "127.0.0.29");
  const std::string witnessed_ip = "5.6.7.8";
  const std::size_t without_witnesses = from_start.all().size();
  for (const char* source : {"127.0.0.31", "127.0.0.32", "127.0.0.33"}) {
    from_start.add<AutonatLiar>("providers", port, source, witnessed_ip);
  }
  const bool needs_server = from_start.all().size() > without_witnesses;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (auto& f : from_start.all()) threads.emplace_back([&f, &stop, on_flood_cpus] {
    on_flood_cpus();
    f.run(stop);
  });
  struct JoinAtExit {
    std::atomic<bool>& stop;
    std::vector<std::thread>& threads;
    ~JoinAtExit() {
      stop = true;
      for (auto& t : threads) {
        if (t.joinable()) t.join();
      }
    }
  } join_at_exit{stop, threads};

  asio::io_context js_io;
  HonestPeers honest(js_io, node.tcp_port(), node.quic());
  std::string why;
  if (!honest.start(why)) {
    state.SkipWithError(why.c_str());
    return;
  }
  const auto rounds_for = [&](std::chrono::seconds span, const std::function<void()>& each) {
    const auto until = Clock::now() + span;
    auto next = Clock::now();
    while (Clock::now() < until && node.running()) {
      honest.round();
      if (each) each();
      next += std::chrono::seconds(1);
      std::this_thread::sleep_until(std::max(next, Clock::now()));
    }
  };
  if (needs_server) {
    // The first probe round, 15 s after the start, asks a server at one
    // address after another until three agree; a later round 90 s on.
    honest.begin_phase("start");
    const std::string witnessed = "/ip4/" + witnessed_ip + "/tcp/" + std::to_string(port);
    for (const auto give_up = Clock::now() + std::chrono::seconds(300);
         !public_at(node, witnessed) && node.running() && Clock::now() < give_up;) {
      rounds_for(std::chrono::seconds(5), nullptr);
    }
    if (!public_at(node, witnessed)) {
      state.SkipWithError("the node did not become a DHT server, so the provider flood would meet nothing");
      return;
    }
  }
  honest.begin_phase("idle");
  rounds_for(std::chrono::seconds(g_calm_seconds), nullptr);
  const uint64_t rss_idle = node.rss_kib();

  PeerFloods chosen;
  chosen.add<GossipControlFloods>("gossip-control", port, "127.0.0.16");
  chosen.add<StreamFloods>("ping-hoarders", StreamFlood::kPingHoarders, port, "127.0.0.11");
  chosen.add<StreamFloods>("ping-spammer", StreamFlood::kPingSpammer, port, "127.0.0.12");
  chosen.add<StreamFloods>("stream-churn", StreamFlood::kStreamChurn, port, "127.0.0.13");
  chosen.add<StreamFloods>("connections", StreamFlood::kConnections, port, "127.0.0.14");
  chosen.add<StreamFloods>("work-requests", StreamFlood::kWorkRequests, port, "127.0.0.15");
  chosen.add<RelayReservationFlood>("relay", port,
                                    std::vector<std::string>{"127.0.0.21", "127.0.0.22", "127.0.0.23", "127.0.0.24"},
                                    50, "127.0.0.30");
  chosen.add<PublishFloods>("forgeries", PublishFlood::kForgeries, port, "127.0.0.26");
  chosen.add<PublishFloods>("unique-messages", PublishFlood::kUniqueSigned, port, "127.0.0.27");
  chosen.add<ProviderFlood>("providers", port, "127.0.0.28", 32);
  std::vector<PeerFlood>& floods = chosen.all();
  const std::string load_before = load_average();
  for (auto& f : floods) threads.emplace_back([&f, &stop, on_flood_cpus] {
    on_flood_cpus();
    f.run(stop);
  });

  honest.begin_phase("load");
  const double cpu_at_start = node.cpu_seconds();
  const auto load_start = Clock::now();
  uint64_t rss_peak = rss_idle;
  std::string trend;
  auto next_sample = Clock::now() + std::chrono::seconds(30);
  for (auto _ : state) {
    rounds_for(std::chrono::seconds(g_seconds), [&] {
      rss_peak = std::max(rss_peak, node.rss_kib());
      if (Clock::now() >= next_sample) {
        next_sample += std::chrono::seconds(30);
        trend += " " + std::to_string(node.rss_kib() / 1024);
      }
    });
  }
  const bool survived = node.running();
  const uint64_t rss_end_of_load = node.rss_kib();
  const std::string load_during = load_average();
  const double cpu_load = (node.cpu_seconds() - cpu_at_start) /
                          std::chrono::duration<double>(Clock::now() - load_start).count();
  stop = true;
  for (auto& t : threads) t.join();
  honest.begin_phase("after");
  rounds_for(std::chrono::seconds(g_calm_seconds), nullptr);
  const uint64_t rss_after = node.rss_kib();

  std::printf("\nremote-peer soak, %llu s under load, node %s\n", static_cast<unsigned long long>(g_seconds),
              g_daemon.c_str());
  std::printf("cpus: node %s, honest js peers and their timing %s, abusive peers %s\n",
              g_node_cpus.empty() ? "all" : g_node_cpus.c_str(), g_honest_cpus.empty() ? "all" : g_honest_cpus.c_str(),
              g_flood_cpus.empty() ? "all" : g_flood_cpus.c_str());
  std::printf("machine load average (1, 5, 15 min): %s at the end of the idle phase, %s at the end of the load\n",
              load_before.c_str(), load_during.c_str());
  std::printf("%s", honest.report().c_str());
  for (const char* kind : {"ping", "exchange", "gossip"}) {
    const double idle = honest.p99("idle", kind), load = honest.p99("load", kind);
    std::printf("honest %-8s p99 idle %7.1f ms, under load %7.1f ms, ratio %.2f, failed under load %llu\n", kind, idle,
                load, idle > 0 ? load / idle : 0.0, static_cast<unsigned long long>(honest.failed("load", kind)));
  }
  std::printf("node: rss %.1f MiB idle, peak %.1f MiB, %.1f MiB at the end of the load, %.1f MiB after %llu quiet "
              "seconds; still running: %s\n",
              rss_idle / 1024.0, rss_peak / 1024.0, rss_end_of_load / 1024.0, rss_after / 1024.0,
              static_cast<unsigned long long>(g_calm_seconds), survived ? "yes" : ("no, " + node.exit_text()).c_str());
  std::printf("rss every 30 s under load (MiB):%s\n", trend.c_str());
  std::printf("node CPU under load: %.0f %% of one core\n", cpu_load * 100);
  for (auto& f : floods) std::printf("%s", f.report().c_str());
  for (auto& f : from_start.all()) std::printf("%s", f.report().c_str());
  std::printf("%s", autonat_changes(node).c_str());
  state.counters["rss_peak_mib"] = rss_peak / 1024.0;
  state.counters["rss_after_mib"] = rss_after / 1024.0;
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
    } else if (a.starts_with("--idle_seconds=")) {
      g_idle_seconds = std::strtoull(argv[i] + 15, nullptr, 10);
    } else if (a.starts_with("--calm_seconds=")) {
      g_calm_seconds = std::strtoull(argv[i] + 15, nullptr, 10);
    } else if (a.starts_with("--peer_floods=")) {
      g_peer_floods = "," + std::string(a.substr(14)) + ",";
    } else if (a.starts_with("--api_floods=")) {
      g_api_floods = "," + std::string(a.substr(13)) + ",";
    } else if (a.starts_with("--node_cpus=")) {
      g_node_cpus = std::string(a.substr(12));
    } else if (a.starts_with("--honest_cpus=")) {
      g_honest_cpus = std::string(a.substr(14));
    } else if (a.starts_with("--flood_cpus=")) {
      g_flood_cpus = std::string(a.substr(13));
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
BENCHMARK(BM_HostilePeerSoak)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  take_soak_flags(argc, argv);
  for (std::size_t at = 1; at < g_api_floods.size();) {
    const std::size_t end = g_api_floods.find(',', at);
    const std::string name = g_api_floods.substr(at, end - at);
    if (std::find(std::begin(kApiFloods), std::end(kApiFloods), name) == std::end(kApiFloods)) {
      std::fprintf(stderr, "unknown flood in --api_floods: %s\n", name.c_str());
      return 1;
    }
    at = end + 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
