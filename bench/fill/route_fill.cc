#include "route_fill.h"

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <thread>

#include "core/hex.h"
#include "main/testing/node_process.h"
#include "node/pow.h"
#include "node/testing/independent_signer.h"
#include "soak/soak_clients.h"
#include "soak/source_socket.h"

namespace kovra::bench {
namespace {

using daemon::testing::NodePorts;
using daemon::testing::NodeProcess;
using kovra::testing::IndependentSigner;

constexpr const char* kAdminKey = "fill-bench-admin-key";
constexpr int kClients = 4;
// The control API's connection cap: the rows that hold connections open
// hold this many.
constexpr int kConnectionCap = 1024;
constexpr long kMiB = 1024 * 1024;

// A text of exactly `n` bytes, distinct per `i`.
std::string text(size_t n, size_t i, char fill = 'x') {
  std::string s = std::to_string(i) + "-";
  s.resize(n, fill);
  return s;
}

long status_kib(pid_t pid, const char* field) {
  const std::string path = "/proc/" + std::to_string(pid) + "/status";
  long kib = 0;
  if (FILE* f = std::fopen(path.c_str(), "r")) {
    char line[256];
    const std::string format = std::string(field) + ": %ld kB";
    while (std::fgets(line, sizeof line, f)) {
      if (std::sscanf(line, format.c_str(), &kib) == 1) break;
    }
    std::fclose(f);
  }
  return kib * 1024;
}

long peak_resident_of(pid_t pid) { return status_kib(pid, "VmHWM"); }
long resident_of(pid_t pid) { return status_kib(pid, "VmRSS"); }

uint64_t clock_ms() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// Sends request i for i in [0, n) on `clients_at_once` keep-alive
// connections at once, as callers would; returns how many were not
// answered 200.
size_t send_all(unsigned short port, size_t n, const std::function<int(HttpClient&, size_t)>& one,
                int clients_at_once = kClients) {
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

// The connections a row holds open, each having sent `request`.
struct HeldSockets {
  asio::io_context io;
  std::vector<tcp::socket> sockets;
};

std::shared_ptr<HeldSockets> hold_connections(unsigned short port, int count, const std::string& request,
                                              int rcvbuf = 0) {
  auto held = std::make_shared<HeldSockets>();
  for (int i = 0; i < count; ++i) {
    auto s = connect_from(held->io, "127.0.0." + std::to_string(1 + i % 16), port, rcvbuf);
    if (!s) continue;
    boost::system::error_code ec;
    asio::write(*s, asio::buffer(request), ec);
    held->sockets.push_back(std::move(*s));
  }
  return held;
}

std::string held_note(const HeldSockets& held, const char* what) {
  return std::to_string(held.sockets.size()) + " connections, " + what;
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

RouteFill fill_drafts(const RouteTarget& node) {
  static const std::string draft = maximal_draft_text();
  static std::atomic<size_t> round{0};
  const size_t r = round++;
  constexpr size_t n = 1100;
  const size_t refused = send_all(node.control, n, [&](HttpClient& c, size_t i) {
    const std::string body = R"({"work_id":")" + text(128, r * n + i) + R"(","scout_id":")" + text(128, 0, 's') +
                             R"(","draft_text":")" + draft + R"("})";
    return c.call(bhttp::verb::post, "/submit-draft", body);
  });
  return {note(n, "maximal drafts through POST \"/submit-draft\"", refused)};
}

// A draft with a blank work id and a new scout id is refused, yet counts
// against that scout's reputation: each one a new key.
RouteFill fill_reputation(const RouteTarget& node) {
  constexpr size_t n = 65536 + 100;
  const size_t refused = send_all(node.control, n, [&](HttpClient& c, size_t i) {
    return c.call(bhttp::verb::post, "/submit-draft",
                  R"({"work_id":" ","scout_id":")" + text(128, i, 's') + R"(","draft_text":""})");
  });
  return {note(n, "new 128-byte scout ids through POST \"/submit-draft\"", refused)};
}

RouteFill fill_work_queue(const RouteTarget& node) {
  constexpr size_t n = 2048;
  const size_t refused = send_all(node.control, n, [&](HttpClient& c, size_t i) {
    const std::string body = R"({"request_id":")" + text(128, i) + R"(","prompt_context":")" + text(16000, i, 'p') +
                             R"(","min_tokens":1})";
    return c.call(bhttp::verb::post, "/broadcast-work", body);
  });
  return {note(n, "16,000-byte prompts through POST \"/broadcast-work\"", refused)};
}

size_t post_scout_outcomes(unsigned short port) {
  constexpr size_t peers = 4096 + 100;
  return send_all(port, peers * 10, [&](HttpClient& c, size_t i) {
    const size_t peer = i / 10;
    const bool accepted = i % 10 != 9;
    const std::string body = R"({"peer_id":")" + text(128, peer) + R"(","accepted":)" + (accepted ? "true" : "false") +
                             R"(,"probability_bound":0.5,"latency_ms":18446744073709551615,"reason":")" +
                             text(512, peer, 'r') + R"("})";
    return c.call(bhttp::verb::post, "/scout/penalty", body);
  });
}

RouteFill fill_scout_records(const RouteTarget& node) {
  const size_t refused = post_scout_outcomes(node.control);
  return {note((4096 + 100) * 10, "outcomes (10 per peer) through POST \"/scout/penalty\"", refused)};
}

RouteFill fill_private_mesh(const RouteTarget& node) {
  constexpr size_t groups = 256, members = 128;
  const size_t refused = send_all(node.control, groups * members, [&](HttpClient& c, size_t i) {
    const size_t g = i / members, m = i % members;
    const std::string body = R"({"api_key":")" + text(64, g, 'g') + R"(","node_pubkey_hex":")" + text(128, m) +
                             R"(","label":")" + text(256, g, 'l') + R"("})";
    return c.call(bhttp::verb::post, "/private-mesh/register", body);
  });
  return {note(groups * members, "members through POST \"/private-mesh/register\"", refused)};
}

RouteFill fill_browser_sessions(const RouteTarget& node) {
  constexpr size_t n = 4096 + 100;
  const size_t refused = send_all(node.control, n, [&](HttpClient& c, size_t i) {
    const std::string body = R"({"model_id":")" + text(256, i, 'm') +
                             R"(","layer_start":0,"layer_end":1,"profile":{"supports_webgpu":true,"webgpu_vendor":")" +
                             text(256, i, 'v') + R"(","max_buffer_size_mb":1,"max_storage_buffers_per_stage":1,)"
                             R"("user_agent":")" + text(512, i, 'u') + R"("}})";
    return c.call(bhttp::verb::post, "/browser-layer/register", body);
  });
  return {note(n, "sessions through POST \"/browser-layer/register\"", refused)};
}

RouteFill fill_pow_challenges(const RouteTarget& node) {
  constexpr size_t n = 16384 + 100;
  const size_t refused = send_all(node.control, n, [&](HttpClient& c, size_t i) {
    return c.call(bhttp::verb::get, "/v1/pow/challenge?peer_id=" + text(128, i) + "&hardware_concurrency=2&is_mobile=true");
  });
  return {note(n, "challenges through GET \"/v1/pow/challenge\"", refused)};
}

// The text of a JSON string or number member in `reply`.
std::string member(const std::string& reply, const std::string& name) {
  const std::string key = "\"" + name + "\":";
  size_t at = reply.find(key);
  if (at == std::string::npos) return {};
  at += key.size();
  if (at < reply.size() && reply[at] == '"') {
    const size_t end = reply.find('"', at + 1);
    return end == std::string::npos ? std::string() : reply.substr(at + 1, end - at - 1);
  }
  const size_t end = reply.find_first_of(",}", at);
  return reply.substr(at, end - at);
}

// Each verification a challenge asked for and solved (difficulty 12 for a
// caller of two threads: some 4,096 digests each), on the clients' threads.
RouteFill fill_pow_verifications(const RouteTarget& node) {
  constexpr size_t n = 16384;
  const size_t refused = send_all(node.control, n, [&](HttpClient& c, size_t i) {
    const std::string peer = text(128, i);
    std::string challenge;
    if (c.call(bhttp::verb::get, "/v1/pow/challenge?peer_id=" + peer + "&hardware_concurrency=2", "", &challenge) !=
        200) {
      return 0;
    }
    const auto bytes = hex_decode(member(challenge, "challenge_bytes_hex"));
    const unsigned difficulty = static_cast<unsigned>(std::atoi(member(challenge, "difficulty").c_str()));
    if (!bytes.ok() || difficulty == 0 || difficulty > 16) return 0;
    uint64_t nonce = 0;
    while (node::leading_zero_bits(node::pow_digest(bytes.value(), nonce)) < difficulty) ++nonce;
    std::string answer;
    const int status = c.call(bhttp::verb::post, "/v1/pow/verify",
                              R"({"peer_id":")" + peer + R"(","nonce":)" + std::to_string(nonce) + R"(,"hash_hex":")" +
                                  hex_encode(node::pow_digest(bytes.value(), nonce)) + R"("})",
                              &answer);
    return status == 200 && answer.find("\"ok\":true") != std::string::npos ? 200 : 0;
  });
  return {note(n, "challenges solved through POST \"/v1/pow/verify\"", refused)};
}

// Signed registrations of new keys, each with the longest role: the node
// registry and the signers' nonce table.
RouteFill fill_registry(const RouteTarget& node) {
  constexpr size_t n = 10000 + 100;
  const size_t refused = send_all(node.control, n, [&](HttpClient& c, size_t i) {
    const IndependentSigner key = IndependentSigner::random();
    const std::string payload = R"({"node_pubkey":")" + key.public_hex() + R"(","role":")" + text(64, i, 'r') +
                                R"(","capacity":1,"timestamp_ms":null})";
    std::string answer;
    const int status =
        c.call(bhttp::verb::post, "/signed/register-node", key.signed_request(payload, 1, clock_ms()), &answer);
    return status == 200 && answer.find("\"ok\":true") != std::string::npos ? 200 : 0;
  });
  return {note(n, "signed registrations of new keys through POST \"/signed/register-node\"", refused)};
}

// Signed requests of new keys that keep nothing but their signer's nonce.
RouteFill fill_nonce_table(const RouteTarget& node) {
  constexpr size_t n = 131072 + 100;
  const size_t refused = send_all(node.control, n, [&](HttpClient& c, size_t) {
    const IndependentSigner key = IndependentSigner::random();
    const std::string payload =
        R"({"node_pubkey":")" + key.public_hex() + R"(","role":"kovra","capacity":1,"timestamp_ms":null})";
    std::string answer;
    const int status =
        c.call(bhttp::verb::post, "/signed/deregister-node", key.signed_request(payload, 1, clock_ms()), &answer);
    return status == 200 && answer.find("\"ok\":true") != std::string::npos ? 200 : 0;
  });
  return {note(n, "new signers through POST \"/signed/deregister-node\"", refused)};
}

RouteFill fill_api_keys(const RouteTarget& node) {
  constexpr size_t n = 4096;
  const size_t refused = send_all(node.control, n, [&](HttpClient&, size_t i) {
    // The admin header is one HttpClient does not send.
    asio::io_context io;
    beast::tcp_stream s(io);
    s.expires_after(std::chrono::seconds(10));
    boost::system::error_code ec;
    s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), node.control), ec);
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
  return {note(n, "keys of 256 bytes through POST \"/admin/api-keys\"", refused)};
}

// Every connection the control API takes, each with a whole head of the
// most fields (128) just under the 64 KiB cap, announcing a body it never
// sends: the parser holds each head's fields, the read buffer its bytes.
RouteFill hold_heads(const RouteTarget& node) {
  std::string head = "POST /submit-draft HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n";
  constexpr size_t kFields = 126, kHead = 64 * 1024 - 256;
  const size_t each = (kHead - head.size()) / kFields;
  for (size_t f = 0; f < kFields; ++f) {
    std::string field = "x-" + std::to_string(f) + ": ";
    field.resize(each - 2, 'v');
    head += field + "\r\n";
  }
  head += "\r\n";
  auto held = hold_connections(node.control, kConnectionCap, head);
  return {held_note(*held, "each a 64 KiB head of 128 fields and a body never sent"), held};
}

// Every connection, each a body the budget counts beyond its uncounted
// first 64 KiB, all but its last byte sent: the budget and the uncounted
// shares of 1,024 bodies at once.
RouteFill hold_bodies(const RouteTarget& node) {
  constexpr size_t kBody = 128 * 1024;
  const std::string request = "POST /submit-draft HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                              "Content-Length: " + std::to_string(kBody) + "\r\n\r\n" + std::string(kBody - 1, ' ');
  auto held = hold_connections(node.control, kConnectionCap, request);
  return {held_note(*held, "each a 128 KiB body all but its last byte"), held};
}

// Every connection the telemetry server takes (64 from each of 16
// addresses), each with an upgrade head of the most fields (128) just under
// its 8 KiB cap and all but the last byte of the 4 KiB body it announces:
// all it reads ahead of one connection.
RouteFill hold_telemetry_heads(const RouteTarget& node) {
  std::string head = "GET /telemetry/ws HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4096\r\n";
  constexpr size_t kFields = 126, kHead = 8 * 1024 - 64;
  const size_t each = (kHead - head.size()) / kFields;
  for (size_t f = 0; f < kFields; ++f) {
    std::string field = "x-" + std::to_string(f) + ": ";
    field.resize(each - 2, 'v');
    head += field + "\r\n";
  }
  head += "\r\n" + std::string(4095, ' ');
  auto held = hold_connections(node.telemetry, kConnectionCap, head);
  return {held_note(*held, "each an 8 KiB head of 128 fields and 4 KiB of body, on the telemetry port"), held};
}

void prepare_scout_records(const RouteTarget& node) { post_scout_outcomes(node.control); }

// With the scout records full, every connection asks for their listing
// (some 3.1 MB) with a 2 KB receive buffer and never reads it.
// The listings are built one at a time (under the records' lock), so the
// flood takes longer than the stall time-out: a reply that went out first
// is dropped while later ones are built. The row waits until every
// connection has its answer (a 200 or the budget's 503) and takes the
// node's peak.
RouteFill hold_replies(const RouteTarget& node) {
  auto held = hold_connections(node.control, kConnectionCap, "GET /scout/penalty HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                               2048);
  int whole = 0, refused = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(180);
  for (;;) {
    whole = refused = 0;
    for (auto& s : held->sockets) {
      char head[16];
      const ssize_t n = ::recv(s.native_handle(), head, sizeof head, MSG_DONTWAIT | MSG_PEEK);
      if (n >= 12) (std::string_view(head + 9, 3) == "200" ? whole : refused)++;
      // A connection the node closed (its reply stalled) counts as answered.
      if (n == 0) ++whole;
    }
    if (whole + refused >= static_cast<int>(held->sockets.size()) || std::chrono::steady_clock::now() > until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  return {held_note(*held, "each GET \"/scout/penalty\" (full) never read: ") + std::to_string(whole) +
              " answered 200 (or cut when stalled), " + std::to_string(refused) + " 503",
          held};
}

// 32 callers at once, three rounds each, of 2 MiB bodies that each hold
// some 262,000 short peer ids: past the list bound, so refused as they are
// read, their elements only counted.
RouteFill flood_mesh_routes(const RouteTarget& node) {
  static const std::string body = [] {
    std::string b = R"({"api_key":"k","connected_peers":[)";
    for (size_t i = 0; b.size() < 2 * 1024 * 1024 - 16; ++i) b += (i ? ",\"" : "\"") + text(5, i % 10000, 'p') + "\"";
    return b + "]}";
  }();
  constexpr int kCallers = 32;
  const size_t refused = send_all(
      node.control, 3 * kCallers,
      [&](HttpClient& c, size_t) { return c.call(bhttp::verb::post, "/private-mesh/route", body) == 422 ? 200 : 0; },
      kCallers);
  return {note(3 * kCallers, "2 MiB bodies of short peer ids to POST \"/private-mesh/route\", 32 at once, all 422",
               refused)};
}

// The node's RSS once it has stopped moving: three readings half a second
// apart within 1 MiB of each other, after at least `at_least`.
long settled_resident(pid_t pid, std::chrono::seconds at_least) {
  std::this_thread::sleep_for(at_least);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  long a = resident_of(pid), b = a;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long c = resident_of(pid);
    if ((std::abs(c - a) < kMiB && std::abs(c - b) < kMiB) || std::chrono::steady_clock::now() > until) return c;
    a = b;
    b = c;
  }
}

}  // namespace

const std::vector<RouteRow>& route_rows() {
  static const std::vector<RouteRow> table = {
      {"node: draft route (three stores)", "1,024 + 2,048 + 64", 98.5, fill_drafts, 2},
      {"node: node reputation", "65,536", 45, fill_reputation},
      {"node: work queue", "1,024", 19, fill_work_queue},
      {"node: scout records", "4,096", 4.5, fill_scout_records},
      {"node: private mesh", "256 x 128", 16.3, fill_private_mesh},
      {"node: browser sessions", "4,096", 6.5, fill_browser_sessions},
      {"node: pow challenges", "16,384", 4.2, fill_pow_challenges},
      {"node: pow verifications", "16,384", 3.7, fill_pow_verifications},
      {"node: node registry", "10,000", 12.6, fill_registry},
      {"node: nonce table", "131,072", 18, fill_nonce_table},
      {"node: admin API keys", "4,096", 1.9, fill_api_keys},
      {"node: heads and read buffers, held", "1,024 x 64 KiB", 138, hold_heads},
      {"node: telemetry connections, held", "1,024 x 12 KiB", 30, hold_telemetry_heads},
      {"node: request bodies, held", "64 MiB + 1,024 x 64 KiB", 128, hold_bodies},
      {"node: replies, peak", "32 MiB + 1,024 x 16 KiB", 200, hold_replies, 1, true, prepare_scout_records},
      {"node: 2 MiB list bodies, peak", "64 MiB budget", 0, flood_mesh_routes, 1, true},
  };
  return table;
}

std::vector<long> measure_through_routes(const RouteRow& row, std::string& note_out) {
  // The rows that hold every connection need a descriptor each.
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  char tmpl[] = "/tmp/kovra-fill-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return {};
  const std::filesystem::path root = tmpl;
  std::vector<long> grown;
  {
    NodeProcess node(root, {{"KOVRA_ADMIN_KEY", kAdminKey}});
    const NodePorts ports = NodePorts::pick();
    node.start(ports.args());
    {
      // Closed before the fill, so that the rows that hold every
      // connection get them all.
      HttpClient probe(ports.control);
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (probe.call(bhttp::verb::get, "/health") != 200) {
        if (std::chrono::steady_clock::now() > until || !node.running()) return {};
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    const RouteTarget target{ports.control, ports.telemetry, node.pid()};
    if (row.prepare) row.prepare(target);
    // The node settles (its first trims, its first saves) before the
    // baseline is read; after each round it has had time for its trims.
    const long before = settled_resident(node.pid(), std::chrono::seconds(3));
    const long peak_before = peak_resident_of(node.pid());
    for (int r = 0; r < row.rounds; ++r) {
      RouteFill filled = row.fill(target);
      note_out = filled.note;
      if (row.peak) {
        // From the settled baseline, unless the node's start-up (or the
        // row's preparation) peaked higher than the fill did.
        const long peak = peak_resident_of(node.pid());
        grown.push_back(peak > peak_before ? peak - before : 0);
        if (filled.held) {
          char settled[64];
          std::snprintf(settled, sizeof settled, "; settled while held +%.1f MiB",
                        static_cast<double>(settled_resident(node.pid(), std::chrono::seconds(1)) - before) / kMiB);
          note_out += settled;
        }
      } else {
        grown.push_back(settled_resident(node.pid(), std::chrono::seconds(filled.held ? 1 : 3)) - before);
      }
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return grown;
}

}  // namespace kovra::bench
