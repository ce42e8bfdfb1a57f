// Heads, replies and telemetry readers against one real kovra-daemon each:
// the node's resident memory while hostile clients hold it, and after they
// have gone. Cases (each on a fresh node):
//
//   tiny-fields      1,000 connections, each a complete 64 KiB head of tiny
//                    "a:" fields announcing a 100-byte body never sent
//   one-field        the same with one 65 KB field per head
//   telemetry-heads  1,024 telemetry connections (from 16 addresses), each
//                    an 8 KiB head of tiny fields announcing a body
//   unread-replies   the scout records filled to their cap, then 600
//                    connections with 2 KB receive buffers that ask GET
//                    "/scout/penalty" and never read
//   telemetry-unread 1,024 telemetry sessions that send pongs and never
//                    read; then whether a newcomer still gets in
//
//   head_reply_bench [--daemon=/path/to/kovra-daemon] [--case=NAME]
//
// --daemon runs another build (an older one, to compare). Run by hand.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "source_socket.h"
#include "main/testing/node_http.h"
#include "main/testing/node_process.h"
#include "soak_clients.h"

namespace {

using namespace kovra::bench;
using kovra::daemon::testing::eventually;
using kovra::daemon::testing::http_request;
using kovra::daemon::testing::NodePorts;
using kovra::daemon::testing::NodeProcess;
using kovra::daemon::testing::slurp;
using Clock = std::chrono::steady_clock;

std::string g_daemon = KOVRA_DAEMON_BINARY;

double rss_mib(pid_t pid) {
  const std::string status = slurp("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("VmRSS:");
  return at == std::string::npos ? 0 : std::strtod(status.c_str() + at + 6, nullptr) / 1024.0;
}

std::string tiny_fields(std::string start, std::size_t bytes, const std::string& tail) {
  while (start.size() + 4 + tail.size() < bytes) start += "a:\r\n";
  return start + tail;
}

// Statuses of the answers waiting on the sockets now (0: none yet).
std::map<int, int> statuses(std::vector<tcp::socket>& sockets) {
  std::map<int, int> out;
  for (auto& s : sockets) {
    char head[16];
    const ssize_t n = ::recv(s.native_handle(), head, sizeof head, MSG_DONTWAIT | MSG_PEEK);
    out[n >= 12 ? std::atoi(std::string(head + 9, 3).c_str()) : 0]++;
  }
  return out;
}

std::string text(const std::map<int, int>& counts) {
  std::string out;
  for (auto [status, n] : counts) out += " " + std::to_string(n) + "x" + std::to_string(status);
  return out;
}

struct Node {
  explicit Node(const std::filesystem::path& root) : process(root) {
    process.start(ports.args());
    ok = eventually([&] { return http_request(ports.control, bhttp::verb::get, "/wallet/address").first == 200; },
                    std::chrono::seconds(30));
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }
  double rss() { return rss_mib(process.pid()); }
  NodePorts ports = NodePorts::pick();
  NodeProcess process;
  bool ok = false;
};

// Opens `count` connections that each send `request`; holds them for
// `hold`, noting the node's peak; closes them and notes it 5 s later.
void hold_and_release(Node& node, const char* name, int count, uint16_t port, const std::string& request,
                      std::chrono::seconds hold, int rcvbuf = 0, int addresses = 1) {
  const double before = node.rss();
  asio::io_context io;
  std::vector<tcp::socket> held;
  for (int i = 0; i < count; ++i) {
    auto s = connect_from(io, "127.0.0." + std::to_string(1 + i % addresses), port, rcvbuf);
    if (!s) continue;
    boost::system::error_code ec;
    asio::write(*s, asio::buffer(request), ec);
    held.push_back(std::move(*s));
  }
  double peak = node.rss();
  const auto until = Clock::now() + hold;
  while (Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    peak = std::max(peak, node.rss());
  }
  const double at_end = node.rss();
  const std::string answers = text(statuses(held));
  held.clear();
  std::this_thread::sleep_for(std::chrono::seconds(5));
  std::printf("%s: %d connections; rss %.0f MiB before, peak +%.0f MiB, +%.0f MiB at %lld s, +%.0f MiB 5 s after "
              "they closed; answers:%s\n",
              name, count, before, peak - before, at_end - before, static_cast<long long>(hold.count()),
              node.rss() - before, answers.c_str());
}

void tiny_field_heads(Node& node) {
  hold_and_release(node, "tiny-fields", 1000, node.ports.control,
                   tiny_fields("POST /submit-draft HTTP/1.1\r\nHost: 127.0.0.1\r\n", 64 * 1024 - 64,
                               "Content-Length: 100\r\n\r\n"),
                   std::chrono::seconds(10));
}

void one_field_heads(Node& node) {
  hold_and_release(node, "one-field", 1000, node.ports.control,
                   "POST /submit-draft HTTP/1.1\r\nHost: 127.0.0.1\r\nx-a: " + std::string(65'000, 'v') +
                       "\r\nContent-Length: 100\r\n\r\n",
                   std::chrono::seconds(10));
}

void telemetry_heads(Node& node) {
  hold_and_release(node, "telemetry-heads", 1024, node.ports.telemetry,
                   tiny_fields("GET /telemetry/ws HTTP/1.1\r\nHost: 127.0.0.1\r\n", 8 * 1024 - 64,
                               "Content-Length: 100\r\n\r\n"),
                   std::chrono::seconds(10), 0, 16);
}

void unread_replies(Node& node) {
  HttpClient client(node.ports.control);
  const std::string reason(512, 'r');
  for (int i = 0; i < 4096; ++i) {
    std::string id = "bench-" + std::to_string(i);
    id.resize(128, 'p');
    client.call(bhttp::verb::post, "/scout/penalty",
                R"({"peer_id":")" + id + R"(","accepted":false,"probability_bound":0.5,"latency_ms":3,"reason":")" +
                    reason + R"("})");
  }
  std::string listing;
  client.call(bhttp::verb::get, "/scout/penalty", "", &listing);
  std::printf("GET /scout/penalty at the cap: %.1f MB\n", static_cast<double>(listing.size()) / 1e6);
  hold_and_release(node, "unread-replies", 600, node.ports.control,
                   "GET /scout/penalty HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", std::chrono::seconds(65), 2048);
}

void telemetry_unread(Node& node) {
  static const std::string kUpgrade =
      "GET /telemetry/ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  asio::io_context io;
  std::vector<tcp::socket> held;
  for (int i = 0; i < 1024; ++i) {
    auto s = connect_from(io, "127.0.0." + std::to_string(1 + i % 16), node.ports.telemetry, 2048);
    if (!s) continue;
    boost::system::error_code ec;
    asio::write(*s, asio::buffer(kUpgrade), ec);
    held.push_back(std::move(*s));
  }
  static constexpr char kPong[] = {'\x8a', '\x80', 0, 0, 0, 0};
  const auto newcomer = [&] {
    auto s = connect_from(io, "127.0.0.99", node.ports.telemetry);
    if (!s) return std::string("no connection");
    boost::system::error_code ec;
    asio::write(*s, asio::buffer(kUpgrade), ec);
    char head[64];
    const std::size_t n = ec ? 0 : s->read_some(asio::buffer(head), ec);
    return std::string(head, std::min<std::size_t>(n, 12));
  };
  const auto t0 = Clock::now();
  std::string at_start = newcomer(), later;
  while (Clock::now() < t0 + std::chrono::seconds(170)) {
    for (auto& s : held) {
      boost::system::error_code ec;
      s.non_blocking(true, ec);
      s.write_some(asio::buffer(kPong, sizeof kPong), ec);
    }
    std::this_thread::sleep_for(std::chrono::seconds(5));
  }
  later = newcomer();
  // (Whether the node closed each one cannot be told from here without
  // reading what fills its window.)
  std::printf("telemetry-unread: 1,024 sessions that never read; a newcomer at once: \"%s\", after 170 s: \"%s\"\n",
              at_start.c_str(), later.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  std::string only;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.starts_with("--daemon=")) g_daemon = a.substr(9);
    if (a.starts_with("--case=")) only = a.substr(7);
  }
  const std::vector<std::pair<std::string, std::function<void(Node&)>>> cases = {
      {"tiny-fields", tiny_field_heads},   {"one-field", one_field_heads},
      {"telemetry-heads", telemetry_heads}, {"unread-replies", unread_replies},
      {"telemetry-unread", telemetry_unread}};
  const auto root = std::filesystem::temp_directory_path() / ("head-reply-bench-" + std::to_string(getpid()));
  for (const auto& [name, run] : cases) {
    if (!only.empty() && only != name) continue;
    Node node(root / name);
    if (!node.ok) {
      std::printf("%s: the node did not start (pid %d): %s %s\n", name.c_str(), static_cast<int>(node.process.pid()), node.process.err().c_str(), node.process.out().substr(0, 2000).c_str());
      continue;
    }
    run(node);
  }
  std::filesystem::remove_all(root);
  return 0;
}
