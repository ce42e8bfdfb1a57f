#include "route_fill.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "main/testing/node_process.h"
#include "soak/soak_clients.h"

namespace kovra::bench {
namespace {

using daemon::testing::NodePorts;
using daemon::testing::NodeProcess;

constexpr const char* kAdminKey = "fill-bench-admin-key";
constexpr int kClients = 4;

// A text of exactly `n` bytes, distinct per `i`.
std::string text(size_t n, size_t i, char fill = 'x') {
  std::string s = std::to_string(i) + "-";
  s.resize(n, fill);
  return s;
}

long peak_resident_of(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/status";
  long kib = 0;
  if (FILE* f = std::fopen(path.c_str(), "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
      if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
    }
    std::fclose(f);
  }
  return kib * 1024;
}

long resident_of(pid_t pid) {
  long pages = 0, resident = 0;
  const std::string path = "/proc/" + std::to_string(pid) + "/statm";
  if (FILE* f = std::fopen(path.c_str(), "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * ::sysconf(_SC_PAGESIZE);
}

// Sends request i for i in [0, n) on kClients keep-alive connections at
// once, as callers would; returns how many were not answered 200.
size_t send_all(unsigned short port, size_t n,
                const std::function<int(HttpClient&, size_t)>& one, int clients_at_once = kClients) {
  std::atomic<size_t> next{0}, refused{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < clients_at_once; ++c) {
    clients.emplace_back([&] {
      HttpClient client(port);
      for (size_t i = next++; i < n; i = next++) {
        if (one(client, i) != 200) ++refused;
      }
    });
  }
  for (auto& t : clients) t.join();
  return refused.load();
}

std::string note(size_t n, const char* what, size_t refused) {
  return std::to_string(n) + " " + what + (refused ? " (" + std::to_string(refused) + " not 200)" : "");
}

// The largest draft a scout may send: 8,192 words of 31 bytes.
std::string maximal_draft_text() {
  std::string t;
  for (size_t i = 0; i < 8192; ++i) {
    if (i > 0) t += ' ';
    t += text(31, i, 'w');
  }
  return t;
}

std::string fill_drafts(unsigned short port) {
  static const std::string draft = maximal_draft_text();
  static std::atomic<size_t> round{0};
  const size_t r = round++;
  constexpr size_t n = 1100;
  const size_t refused = send_all(port, n, [&](HttpClient& c, size_t i) {
    const std::string body = R"({"work_id":")" + text(128, r * n + i) + R"(","scout_id":")" + text(128, 0, 's') +
                             R"(","draft_text":")" + draft + R"("})";
    return c.call(bhttp::verb::post, "/submit-draft", body);
  });
  return note(n, "maximal drafts through POST \"/submit-draft\"", refused);
}

std::string fill_work_queue(unsigned short port) {
  constexpr size_t n = 2048;
  const size_t refused = send_all(port, n, [&](HttpClient& c, size_t i) {
    const std::string body = R"({"request_id":")" + text(128, i) + R"(","prompt_context":")" + text(16000, i, 'p') +
                             R"(","min_tokens":1})";
    return c.call(bhttp::verb::post, "/broadcast-work", body);
  });
  return note(n, "16,000-byte prompts through POST \"/broadcast-work\"", refused);
}

std::string fill_scout_records(unsigned short port) {
  constexpr size_t peers = 4096 + 100;
  const size_t refused = send_all(port, peers * 10, [&](HttpClient& c, size_t i) {
    const size_t peer = i / 10;
    const bool accepted = i % 10 != 9;
    const std::string body = R"({"peer_id":")" + text(128, peer) + R"(","accepted":)" + (accepted ? "true" : "false") +
                             R"(,"probability_bound":0.5,"latency_ms":18446744073709551615,"reason":")" +
                             text(512, peer, 'r') + R"("})";
    return c.call(bhttp::verb::post, "/scout/penalty", body);
  });
  return note(peers * 10, "outcomes (10 per peer) through POST \"/scout/penalty\"", refused);
}

std::string fill_private_mesh(unsigned short port) {
  constexpr size_t groups = 256, members = 128;
  const size_t refused = send_all(port, groups * members, [&](HttpClient& c, size_t i) {
    const size_t g = i / members, m = i % members;
    const std::string body = R"({"api_key":")" + text(64, g, 'g') + R"(","node_pubkey_hex":")" + text(128, m) +
                             R"(","label":")" + text(256, g, 'l') + R"("})";
    return c.call(bhttp::verb::post, "/private-mesh/register", body);
  });
  return note(groups * members, "members through POST \"/private-mesh/register\"", refused);
}

std::string fill_browser_sessions(unsigned short port) {
  constexpr size_t n = 4096 + 100;
  const size_t refused = send_all(port, n, [&](HttpClient& c, size_t i) {
    const std::string body = R"({"model_id":")" + text(256, i, 'm') +
                             R"(","layer_start":0,"layer_end":1,"profile":{"supports_webgpu":true,"webgpu_vendor":")" +
                             text(256, i, 'v') + R"(","max_buffer_size_mb":1,"max_storage_buffers_per_stage":1,)"
                             R"("user_agent":")" + text(512, i, 'u') + R"("}})";
    return c.call(bhttp::verb::post, "/browser-layer/register", body);
  });
  return note(n, "sessions through POST \"/browser-layer/register\"", refused);
}

std::string fill_pow_challenges(unsigned short port) {
  constexpr size_t n = 16384 + 100;
  const size_t refused = send_all(port, n, [&](HttpClient& c, size_t i) {
    return c.call(bhttp::verb::get, "/v1/pow/challenge?peer_id=" + text(128, i) + "&hardware_concurrency=2&is_mobile=true");
  });
  return note(n, "challenges through GET \"/v1/pow/challenge\"", refused);
}

std::string fill_api_keys(unsigned short port) {
  constexpr size_t n = 4096;
  const size_t refused = send_all(port, n, [&](HttpClient&, size_t i) {
    // The admin header is one HttpClient does not send.
    asio::io_context io;
    beast::tcp_stream s(io);
    s.expires_after(std::chrono::seconds(10));
    boost::system::error_code ec;
    s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    if (ec) return 0;
    bhttp::request<bhttp::string_body> req(bhttp::verb::post, "/admin/api-keys", 11);
    req.set(bhttp::field::host, "127.0.0.1");
    req.set(bhttp::field::content_type, "application/json");
    req.set("x-kovra-admin", kAdminKey);
    req.body() = R"({"key":")" + text(256, i, 'a') + R"("})";
    req.prepare_payload();
    bhttp::write(s, req, ec);
    beast::flat_buffer buf;
    bhttp::response<bhttp::string_body> res;
    if (!ec) bhttp::read(s, buf, res, ec);
    return ec ? 0 : static_cast<int>(res.result_int());
  });
  return note(n, "keys of 256 bytes through POST \"/admin/api-keys\"", refused);
}

// 32 callers at once, three rounds each, of 2 MiB bodies that each hold
// some 262,000 short peer ids: a body the budget takes as 2 MiB but whose
// decoded form, were it built, would be many times that.
std::string flood_mesh_routes(unsigned short port) {
  static const std::string body = [] {
    std::string b = R"({"api_key":"k","connected_peers":[)";
    for (size_t i = 0; b.size() < 2 * 1024 * 1024 - 16; ++i) b += (i ? ",\"" : "\"") + text(5, i % 10000, 'p') + "\"";
    return b + "]}";
  }();
  constexpr int kCallers = 32;
  const size_t refused = send_all(port, 3 * kCallers, [&](HttpClient& c, size_t) {
    return c.call(bhttp::verb::post, "/private-mesh/route", body);
  }, kCallers);
  return note(3 * kCallers, "2 MiB bodies of short peer ids to POST \"/private-mesh/route\", 32 at once", refused);
}

}  // namespace

const std::vector<RouteRow>& route_rows() {
  static const std::vector<RouteRow> table = {
      {"node: draft route (three stores)", "1,024 + 2,048 + 64", 98.5, fill_drafts, 2},
      {"node: work queue", "1,024", 19, fill_work_queue},
      {"node: scout records", "4,096", 4.5, fill_scout_records},
      {"node: private mesh", "256 x 128", 16.3, fill_private_mesh},
      {"node: browser sessions", "4,096", 6.5, fill_browser_sessions},
      {"node: pow challenges", "16,384", 7.5, fill_pow_challenges},
      {"node: admin API keys", "4,096", 2.4, fill_api_keys},
      {"node: decoded bodies, peak", "64 MiB budget", 0, flood_mesh_routes, 1, true},
  };
  return table;
}

std::vector<long> measure_through_routes(const RouteRow& row, std::string& note_out) {
  char tmpl[] = "/tmp/kovra-fill-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return {};
  const std::filesystem::path root = tmpl;
  std::vector<long> grown;
  {
    NodeProcess node(root, {{"KOVRA_ADMIN_KEY", kAdminKey}});
    const NodePorts ports = NodePorts::pick();
    node.start(ports.args());
    HttpClient probe(ports.control);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (probe.call(bhttp::verb::get, "/health") != 200) {
      if (std::chrono::steady_clock::now() > until || !node.running()) return {};
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The node settles (its first trims, its first saves) before the
    // baseline is read; after each round it has had time for its trims.
    const auto settled = [&] {
      std::this_thread::sleep_for(std::chrono::seconds(3));
      return resident_of(node.pid());
    };
    const long before = row.peak ? (settled(), peak_resident_of(node.pid())) : settled();
    for (int r = 0; r < row.rounds; ++r) {
      note_out = row.fill(ports.control);
      grown.push_back(row.peak ? peak_resident_of(node.pid()) - before : settled() - before);
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return grown;
}

}  // namespace kovra::bench
