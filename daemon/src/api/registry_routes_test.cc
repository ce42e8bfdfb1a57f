// The signed node registry as a remote node meets it: the real router on
// loopback, envelopes signed by the test itself from libsodium and the
// wire rules, never by the node's own signing code.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/control_router.h"
#include "api/control_router_test_support.h"
#include "api/http/test_client.h"
#include "core/clock.h"
#include "core/log.h"
#include "metrics/metric_report.h"
#include "metrics/persistence.h"
#include "metrics/report_writer.h"
#include "metrics/routes.h"
#include "metrics/scratch_postgres.h"
#include "node/testing/independent_signer.h"
#include "runtime/testing/lock_when_free.h"

namespace kovra::api {
namespace registry_routes_test {

using http::bhttp::status;
using http::bhttp::verb;
using http::testing::fetch;
using kovra::testing::IndependentSigner;
using kovra::testing::json_text;

uint64_t now64() { return static_cast<uint64_t>(now_ms()); }

std::string optional_number(std::optional<uint64_t> v) { return v ? std::to_string(*v) : "null"; }

// Canonical payload texts: members in declaration order, none as null.
std::string registration_json(std::string_view node, std::string_view role, std::optional<uint64_t> capacity,
                              std::optional<uint64_t> timestamp_ms) {
  return "{\"node_pubkey\":" + json_text(node) + ",\"role\":" + json_text(role) +
         ",\"capacity\":" + optional_number(capacity) + ",\"timestamp_ms\":" + optional_number(timestamp_ms) + "}";
}
std::string report_json(std::string_view node, std::string_view role, uint64_t queue_depth, uint64_t latency,
                        uint64_t uptime, std::optional<uint64_t> timestamp_ms) {
  return "{\"node_pubkey\":" + json_text(node) + ",\"role\":" + json_text(role) +
         ",\"queue_depth\":" + std::to_string(queue_depth) + ",\"node_latency_ms\":" + std::to_string(latency) +
         ",\"uptime_seconds\":" + std::to_string(uptime) + ",\"timestamp_ms\":" + optional_number(timestamp_ms) +
         "}";
}

class RegistryRoutesTest : public testing::ControlRouterTest {
 protected:
  RegistryRoutesTest()
      : ControlRouterTest(testing::per_test_file("registry_reputation")) {}

  std::string post(std::string_view route, const std::string& body) {
    auto res = fetch(port(), verb::post, std::string(route), body);
    EXPECT_EQ(res.result(), status::ok) << route << " " << res.body();
    return res.body();
  }

  // The registry's entries as GET "/metrics/summary" lists them, by key.
  std::map<std::string, json::JsonValue> summary_nodes() {
    std::map<std::string, json::JsonValue> nodes;
    const json::JsonValue summary = testing::parse_json(fetch(port(), verb::get, "/metrics/summary").body());
    for (const json::JsonValue& n : summary.find("nodes")->as_array()) nodes[n.find("node_pubkey")->as_string()] = n;
    return nodes;
  }

  // Whether GET "/metrics/summary" shows the entry unhealthy within 30 s.
  bool turns_unhealthy(const std::string& key) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      if (!summary_nodes()[key].find("healthy")->as_bool()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // Reports go to `backend` from here on; call before the first request.
  void use_metrics_store(const metrics::MetricsBackend& backend) {
    state_.metrics_backend = std::make_shared<const metrics::MetricsBackend>(backend);
    state_.metric_reports = metrics::MetricReportWriter::start(backend);
  }

  std::optional<uint64_t> last_nonce(const std::string& signer) {
    return state_.request_nonces->try_lock().value()->last_nonce(signer);
  }

  std::optional<network::NodeReputation> reputation_of(const std::string& key) {
    auto store = runtime::testing::lock_when_free(*state_.reputation);
    const network::NodeReputation* r = store->find(key);
    return r ? std::optional<network::NodeReputation>(*r) : std::nullopt;
  }

  const IndependentSigner a_ = IndependentSigner::rfc8032_test1();
  const IndependentSigner b_ = IndependentSigner::from_byte(0x42);
};

// The test's signing follows RFC 8032 and is deterministic: one vector
// from the RFC and one envelope of our own are pinned, so the routes below
// are checked against signatures that do not come from the node.
TEST_F(RegistryRoutesTest, TheTestSignerReproducesPinnedVectors) {
  EXPECT_EQ(a_.public_hex(), IndependentSigner::kRfcPublicHex);
  EXPECT_EQ(a_.sign_hex(""), IndependentSigner::kRfcEmptySignatureHex);
  const std::string payload = registration_json(a_.public_hex(), "kovra", 100, 1700000000000);
  EXPECT_EQ(post("/signed/register-node", a_.signed_request(payload, 1, 1700000000000)),
            R"({"detail":"registered","ok":true})");
  EXPECT_EQ(a_.signed_request(payload, 1, 1700000000000),
            R"({"envelope":{"signer_pubkey_hex":"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a",)"
            R"("nonce":1,"timestamp_ms":1700000000000,"payload":{"node_pubkey":)"
            R"("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a","role":"kovra","capacity":100,)"
            R"("timestamp_ms":1700000000000},"payload_hash_hex":)"
            R"("ac2371eaf21fcd3587afc550f652a0b9f3e1a649e91e84386b23bd69e73ec3da","signature_hex":)"
            R"("4d7ec3e9509037c70fd031cf19f301c365d02a51b0f8b56a4923a03b0451d69ab99863a9e15f348986f6c0db930c6b37a9c3e2)"
            R"(6310a218ca881c20e7be5b3006"}})");
}

// One node's life in the registry: it may start with a heartbeat, a
// registration resets its figures, a metrics report is a heartbeat that is
// also stored, and deregistration removes it (also when it is gone).
TEST_F(RegistryRoutesTest, RegisterHeartbeatReportDeregister) {
  const std::string db = ::testing::TempDir() + "registry_routes_metrics.db";
  std::filesystem::remove(db);
  auto backend = metrics::MetricsBackend::sqlite(db);
  ASSERT_TRUE(metrics::init_metrics_store_blocking(backend).ok());
  use_metrics_store(backend);
  const std::string key = a_.public_hex();
  const uint64_t t0 = now64();

  EXPECT_EQ(post("/signed/heartbeat", a_.signed_request(report_json(key, "scout", 4, 120, 33, t0), 5, t0)),
            R"({"detail":"heartbeat accepted","ok":true})");
  auto nodes = summary_nodes();
  ASSERT_EQ(nodes.count(key), 1u);
  EXPECT_EQ(nodes[key].to_compact(), R"({"healthy":true,"last_report_ms":)" + std::to_string(t0) +
                                         R"(,"node_latency_ms":120,"node_pubkey":")" + key +
                                         R"(","queue_depth":4,"role":"scout","uptime_seconds":33})");
  // The heartbeat credits the signer with its own reported latency.
  ASSERT_TRUE(reputation_of(key).has_value());
  EXPECT_EQ(reputation_of(key)->avg_latency_ms, 120.0);
  EXPECT_EQ(reputation_of(key)->success_count, 1u);

  // A registration replaces the entry whole; its capacity changes nothing.
  const std::string reg = registration_json(key, "kovra", 999999, t0 + 1);
  EXPECT_EQ(post("/signed/register-node", a_.signed_request(reg, 6, t0)), R"({"detail":"registered","ok":true})");
  EXPECT_EQ(summary_nodes()[key].to_compact(), R"({"healthy":true,"last_report_ms":)" + std::to_string(t0 + 1) +
                                                   R"(,"node_latency_ms":0,"node_pubkey":")" + key +
                                                   R"(","queue_depth":0,"role":"kovra","uptime_seconds":0})");

  // A report without a time of its own is stamped with the receiver's clock.
  EXPECT_EQ(post("/signed/metrics-report", a_.signed_request(report_json(key, "kovra", 7, 15, 60, std::nullopt), 7, t0)),
            R"({"detail":"metrics report accepted","ok":true})");
  const json::JsonValue entry = summary_nodes()[key];
  EXPECT_EQ(entry.find("queue_depth")->as_u64(), 7u);
  const uint64_t stamped = entry.find("last_report_ms")->as_u64();
  EXPECT_GE(stamped, t0);
  EXPECT_LE(stamped, now64());
  state_.metric_reports->flush_blocking();
  {
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(h,
                                 "SELECT node_pubkey, role, queue_depth, node_latency_ms, uptime_seconds, "
                                 "CAST(timestamp_ms AS TEXT) FROM node_metrics_reports",
                                 -1, &st, nullptr),
              SQLITE_OK);
    std::vector<std::string> rows;
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::string row;
      for (int c = 0; c < 6; ++c) row += std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, c))) + " ";
      rows.push_back(row);
    }
    sqlite3_finalize(st);
    sqlite3_close(h);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], key + " kovra 7 15 60 " + std::to_string(stamped) + " ");
  }

  const std::string dereg = registration_json(key, "ignored", std::nullopt, std::nullopt);
  EXPECT_EQ(post("/signed/deregister-node", a_.signed_request(dereg, 8, t0)), R"({"detail":"deregistered","ok":true})");
  EXPECT_EQ(summary_nodes().count(key), 0u);
  EXPECT_EQ(post("/signed/deregister-node", a_.signed_request(dereg, 9, t0)), R"({"detail":"deregistered","ok":true})");
  // Deregistration credits nothing: one heartbeat, one registration, one report.
  EXPECT_EQ(reputation_of(key)->success_count, 3u);
  EXPECT_EQ(last_nonce(key), 9u);
}

// Refusals change neither the registry, the store nor the signer's nonce;
// a refused signer (not a forged one) is marked down in reputation.
TEST_F(RegistryRoutesTest, RefusedRequestsChangeNothing) {
  const std::string a = a_.public_hex(), b = b_.public_hex();
  const uint64_t t = now64();
  ASSERT_EQ(post("/signed/heartbeat", a_.signed_request(report_json(a, "kovra", 1, 1, 1, t), 10, t)),
            R"({"detail":"heartbeat accepted","ok":true})");
  const std::string before = summary_nodes()[a].to_compact();

  auto tampered_signature = [&](std::string body) {
    const auto at = body.find("\"signature_hex\":\"") + 17;
    body[at] = body[at] == '0' ? '1' : '0';
    return body;
  };
  auto tampered_payload = [&](std::string body) {
    const auto at = body.find("\"queue_depth\":1");
    return body.replace(at, 15, "\"queue_depth\":9");
  };
  std::string upper_a = a;
  for (char& ch : upper_a) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::string fresh_beat = a_.signed_request(report_json(a, "kovra", 1, 1, 1, t), 11, t);
  struct Case {
    const char* what;
    std::string route;
    std::string body;
    std::string detail;
    uint64_t signature_failures, identity_failures;
    std::string marked_down;  // whose reputation takes the failure, if anyone's
  };
  const std::string no_one;
  const Case cases[] = {
      {"B signs A's heartbeat", "/signed/heartbeat", b_.signed_request(report_json(a, "kovra", 0, 0, 0, t), 1, t),
       "signer pubkey does not match heartbeat payload", 0, 1, b},
      {"B signs A's registration", "/signed/register-node",
       b_.signed_request(registration_json(a, "kovra", 1, t), 1, t),
       "signer pubkey does not match registration payload", 0, 1, b},
      {"B deregisters A", "/signed/deregister-node", b_.signed_request(registration_json(a, "kovra", 1, t), 1, t),
       "signer pubkey does not match deregistration payload", 0, 1, b},
      {"B reports for A", "/signed/metrics-report", b_.signed_request(report_json(a, "kovra", 0, 0, 0, t), 1, t),
       "signer pubkey does not match metrics payload", 0, 1, b},
      {"A's key in upper case is another text", "/signed/heartbeat",
       a_.signed_request(report_json(a, "kovra", 1, 1, 1, t), 11, t, upper_a),
       "signer pubkey does not match heartbeat payload", 0, 1, upper_a},
      {"replayed nonce", "/signed/deregister-node", a_.signed_request(registration_json(a, "kovra", 1, t), 10, t),
       "stale or replayed nonce", 0, 1, no_one},
      {"bad signature", "/signed/deregister-node",
       tampered_signature(a_.signed_request(registration_json(a, "kovra", 1, t), 11, t)),
       "signature verification failed", 1, 0, no_one},
      {"payload changed after signing", "/signed/heartbeat", tampered_payload(fresh_beat), "payload hash mismatch", 1,
       0, no_one},
      {"signer that is not a key", "/signed/heartbeat",
       a_.signed_request(report_json(a, "kovra", 1, 1, 1, t), 11, t, "not-a-key"), "invalid signer public key", 1,
       0, no_one},
  };
  auto failures_of = [&](const std::string& key) {
    const auto r = reputation_of(key);
    return r ? r->failure_count : 0;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint64_t sig0 = state_.metrics->signature_verification_failures_total;
    const uint64_t id0 = state_.metrics->node_identity_auth_failures_total;
    const uint64_t all0 = failures_of(a) + failures_of(b) + failures_of(upper_a);
    const uint64_t marked0 = c.marked_down.empty() ? 0 : failures_of(c.marked_down);
    EXPECT_EQ(post(c.route, c.body), R"({"detail":")" + c.detail + R"(","ok":false})");
    EXPECT_EQ(summary_nodes().size(), 1u);
    EXPECT_EQ(summary_nodes()[a].to_compact(), before);
    EXPECT_EQ(last_nonce(a), 10u);
    EXPECT_EQ(last_nonce(b), std::nullopt);
    EXPECT_EQ(last_nonce(upper_a), std::nullopt);
    EXPECT_EQ(state_.metrics->signature_verification_failures_total - sig0, c.signature_failures);
    EXPECT_EQ(state_.metrics->node_identity_auth_failures_total - id0, c.identity_failures);
    const uint64_t all1 = failures_of(a) + failures_of(b) + failures_of(upper_a);
    EXPECT_EQ(all1 - all0, c.marked_down.empty() ? 0u : 1u);
    if (!c.marked_down.empty()) {
      EXPECT_EQ(failures_of(c.marked_down) - marked0, 1u);
    }
  }
  // The refused nonce 11 is still A's to use.
  EXPECT_EQ(post("/signed/heartbeat", fresh_beat), R"({"detail":"heartbeat accepted","ok":true})");
  // A body that is not a signed request never reaches the admission.
  auto res = fetch(port(), verb::post, "/signed/heartbeat", R"({"envelope":{}})");
  EXPECT_EQ(res.result(), status::unprocessable_entity);
  EXPECT_EQ(fetch(port(), verb::get, "/signed/heartbeat").result(), status::method_not_allowed);
}

// Health is judged against the timeout when an entry is written and again
// on every summary: an entry turns unhealthy once the timeout has passed.
TEST_F(RegistryRoutesTest, HealthFlipsAtTheTimeout) {
  state_.heartbeat_timeout_ms = 3000;
  const std::string a = a_.public_hex();
  const uint64_t t = now64();
  struct Stamp {
    int64_t offset_ms;
    bool healthy;
  };
  // Margins of a second either side keep the test clear of its own running
  // time; the exact boundary is the summary's rule (metrics tests).
  const Stamp stamps[] = {{-4000, false}, {-2000, true}, {+60000, true}};
  uint64_t nonce = 1;
  for (const Stamp& s : stamps) {
    const uint64_t ts = static_cast<uint64_t>(static_cast<int64_t>(t) + s.offset_ms);
    ASSERT_EQ(post("/signed/heartbeat", a_.signed_request(report_json(a, "kovra", 0, 0, 0, ts), nonce++, t)),
              R"({"detail":"heartbeat accepted","ok":true})");
    {
      auto registry = state_.node_registry->try_lock().value();
      EXPECT_EQ(registry->at(a).healthy, s.healthy) << s.offset_ms;
    }
    EXPECT_EQ(summary_nodes()[a].find("healthy")->as_bool(), s.healthy) << s.offset_ms;
  }
  // Stamped now: healthy, then unhealthy once more than 3 s have passed.
  const uint64_t stamped = now64();
  ASSERT_EQ(post("/signed/heartbeat", a_.signed_request(report_json(a, "kovra", 0, 0, 0, stamped), nonce++, t)),
            R"({"detail":"heartbeat accepted","ok":true})");
  EXPECT_TRUE(summary_nodes()[a].find("healthy")->as_bool());
  ASSERT_TRUE(turns_unhealthy(a));
  EXPECT_GT(now64() - stamped, 3000u);
}

// A stamp far ahead of this node's clock would keep an entry fresh for
// ever (its age counts as 0): it is taken as the arrival time, so the
// entry goes stale like any other. A stamp within the allowed skew is kept.
TEST_F(RegistryRoutesTest, AStampFarAheadIsTakenAsTheArrivalAndGoesStale) {
  state_.heartbeat_timeout_ms = 500;
  const std::string a = a_.public_hex();
  struct Case {
    const char* route;
    std::string payload;
    const char* answer;
  };
  const uint64_t t = now64();
  const uint64_t far = t + 1000000000000ull;
  const Case cases[] = {
      {"/signed/register-node", registration_json(a, "kovra", 1, far), R"({"detail":"registered","ok":true})"},
      {"/signed/heartbeat", report_json(a, "kovra", 0, 0, 0, far), R"({"detail":"heartbeat accepted","ok":true})"},
      {"/signed/metrics-report", report_json(a, "kovra", 0, 0, 0, far),
       R"({"detail":"metrics report accepted","ok":true})"},
  };
  uint64_t nonce = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route);
    const uint64_t before = now64();
    ASSERT_EQ(post(c.route, a_.signed_request(c.payload, nonce++, t)), c.answer);
    const uint64_t after = now64();
    const uint64_t kept = static_cast<uint64_t>(summary_nodes()[a].find("last_report_ms")->as_u64());
    EXPECT_GE(kept, before);
    EXPECT_LE(kept, after);
    EXPECT_TRUE(turns_unhealthy(a));
  }
  // Within the skew: the reporter's own stamp stands.
  const uint64_t ahead = now64() + 30000;
  ASSERT_EQ(post("/signed/heartbeat", a_.signed_request(report_json(a, "kovra", 0, 0, 0, ahead), nonce++, t)),
            R"({"detail":"heartbeat accepted","ok":true})");
  EXPECT_EQ(summary_nodes()[a].find("last_report_ms")->as_u64(), ahead);
}

// The role is the one free text an entry keeps (the key is held to a
// public key by admission), so it is bounded; an overlong one is refused
// before admission and leaves no entry, no nonce and no reputation.
TEST_F(RegistryRoutesTest, ARoleOverTheBoundIsRefusedAndLeavesNoTrace) {
  const std::string a = a_.public_hex();
  const uint64_t t = now64();
  // The bound the metric store keeps, so a report the route admits is
  // never one the store must drop.
  const std::string over(metrics::kMaxStoredRoleBytes + 1, 'r');
  const std::string at_limit(metrics::kMaxStoredRoleBytes, 'r');
  const std::pair<const char*, std::string> refused[] = {
      {"/signed/register-node", registration_json(a, over, 1, t)},
      {"/signed/heartbeat", report_json(a, over, 0, 0, 0, t)},
      {"/signed/metrics-report", report_json(a, over, 0, 0, 0, t)},
      {"/signed/deregister-node", registration_json(a, over, 1, t)},
  };
  for (const auto& [route, payload] : refused) {
    SCOPED_TRACE(route);
    EXPECT_EQ(post(route, a_.signed_request(payload, 1, t)),
              "{\"detail\":\"role too long: at most " + std::to_string(metrics::kMaxStoredRoleBytes) + " bytes\",\"ok\":false}");
    EXPECT_TRUE(summary_nodes().empty());
    EXPECT_EQ(last_nonce(a), std::nullopt);
    EXPECT_FALSE(reputation_of(a).has_value());
  }
  EXPECT_EQ(post("/signed/register-node", a_.signed_request(registration_json(a, at_limit, 1, t), 1, t)),
            R"({"detail":"registered","ok":true})");
  EXPECT_EQ(summary_nodes()[a].find("role")->as_string(), at_limit);
}

// The rule both the upsert and the summary apply, at its exact edges.
TEST(RegistryHealth, FreshUpToAndIncludingTheTimeout) {
  struct Case {
    u128 last, now, timeout;
    bool fresh;
  };
  const Case cases[] = {
      {1000000, 1030000, 30000, true},  {999999, 1030000, 30000, false}, {2000000, 1030000, 30000, true},
      {1030000, 1030000, 0, true},      {1029999, 1030000, 0, false},    {0, 0, 0, true},
      {0, ~u128{0}, ~u128{0}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(metrics::report_is_fresh(c.last, c.now, c.timeout), c.fresh)
        << u128_to_string(c.last) << " " << u128_to_string(c.now) << " " << u128_to_string(c.timeout);
  }
}

// A store that cannot take the report costs one WARN line, not the answer.
TEST_F(RegistryRoutesTest, AFailingStoreStillAcceptsTheReport) {
  use_metrics_store(metrics::MetricsBackend::sqlite("/nonexistent-dir/metrics.db"));
  std::vector<std::string> lines;
  std::mutex m;
  log::set_sink([&](std::string_view line) {
    std::lock_guard<std::mutex> g(m);
    lines.emplace_back(line);
  });
  const std::string a = a_.public_hex();
  const uint64_t t = now64();
  EXPECT_EQ(post("/signed/metrics-report", a_.signed_request(report_json(a, "kovra", 2, 3, 4, t), 1, t)),
            R"({"detail":"metrics report accepted","ok":true})");
  state_.metric_reports->flush_blocking();
  log::set_sink(nullptr);
  EXPECT_EQ(summary_nodes()[a].find("queue_depth")->as_u64(), 2u);
  EXPECT_EQ(reputation_of(a)->success_count, 1u);
  std::lock_guard<std::mutex> g(m);
  std::size_t warned = 0;
  for (const std::string& line : lines) {
    if (line.find("\"failed to persist metric report\"") != std::string::npos) {
      ++warned;
      EXPECT_NE(line.find("\"level\":\"WARN\""), std::string::npos) << line;
      EXPECT_NE(line.find("\"e\":"), std::string::npos) << line;
    }
  }
  EXPECT_EQ(warned, 1u);
}

// 32 nodes report at once, over loopback, into one SQLite file: every
// report the route accepted is a row once the writer has flushed. One
// connection per report opened the file 32 times over and lost rows to
// "database is locked".
TEST_F(RegistryRoutesTest, ConcurrentReportsAreAllStored) {
  const std::string db = ::testing::TempDir() + "registry_routes_concurrent.db";
  std::filesystem::remove(db);
  std::filesystem::remove(db + "-wal");
  std::filesystem::remove(db + "-shm");
  auto backend = metrics::MetricsBackend::sqlite(db);
  ASSERT_TRUE(metrics::init_metrics_store_blocking(backend).ok());
  use_metrics_store(backend);
  constexpr int kSenders = 32;
  constexpr int kReportsEach = 20;
  const uint16_t p = port();
  std::vector<std::thread> senders;
  std::mutex m;
  std::map<std::string, int> accepted;  // by key
  for (int i = 0; i < kSenders; ++i) {
    senders.emplace_back([&, i] {
      const IndependentSigner signer = IndependentSigner::from_byte(static_cast<unsigned char>(0x80 + i));
      for (int n = 1; n <= kReportsEach; ++n) {
        const uint64_t t = now64();
        auto res = fetch(p, verb::post, "/signed/metrics-report",
                         signer.signed_request(report_json(signer.public_hex(), "kovra", n, 1, 1, t), n, t));
        if (res.body() == R"({"detail":"metrics report accepted","ok":true})") {
          std::lock_guard<std::mutex> g(m);
          ++accepted[signer.public_hex()];
        }
      }
    });
  }
  for (auto& t : senders) t.join();
  state_.metric_reports->flush_blocking();
  std::map<std::string, int> stored;
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(h, "SELECT node_pubkey, COUNT(DISTINCT queue_depth) FROM node_metrics_reports GROUP BY 1",
                               -1, &st, nullptr),
            SQLITE_OK);
  while (sqlite3_step(st) == SQLITE_ROW) {
    stored[reinterpret_cast<const char*>(sqlite3_column_text(st, 0))] = sqlite3_column_int(st, 1);
  }
  sqlite3_finalize(st);
  sqlite3_close(h);
  EXPECT_EQ(accepted.size(), static_cast<std::size_t>(kSenders));
  for (const auto& [key, n] : accepted) EXPECT_EQ(n, kReportsEach) << key;
  EXPECT_EQ(stored, accepted);
  EXPECT_EQ(state_.metric_reports->counts().failed, 0u);
}

// The same report lands in the real PostgreSQL store when that is chosen.
TEST_F(RegistryRoutesTest, MetricsReportIsStoredInPostgres) {
  if (metrics::ScratchPostgres::find_bin_dir().empty()) GTEST_SKIP() << "PostgreSQL server binaries are not installed";
  auto pg = metrics::ScratchPostgres::start(60);
  ASSERT_TRUE(pg.ok()) << pg.error().message();
  auto backend = metrics::MetricsBackend::postgres(pg.value().url());
  ASSERT_TRUE(metrics::init_metrics_store_blocking(backend).ok());
  use_metrics_store(backend);
  const std::string a = a_.public_hex();
  EXPECT_EQ(post("/signed/metrics-report",
                 a_.signed_request(report_json(a, "scout", 18446744073709551615ull, 5, 6, 1234567890123), 1, 1)),
            R"({"detail":"metrics report accepted","ok":true})");
  state_.metric_reports->flush_blocking();
  PGconn* c = PQconnectdb(pg.value().url().c_str());
  ASSERT_EQ(PQstatus(c), CONNECTION_OK) << PQerrorMessage(c);
  PGresult* r = PQexec(c,
                       "SELECT node_pubkey, role, queue_depth::text, node_latency_ms::text, uptime_seconds::text, "
                       "timestamp_ms::text FROM node_metrics_reports");
  ASSERT_EQ(PQresultStatus(r), PGRES_TUPLES_OK) << PQerrorMessage(c);
  ASSERT_EQ(PQntuples(r), 1);
  std::string row;
  for (int col = 0; col < 6; ++col) row += std::string(PQgetvalue(r, 0, col)) + " ";
  PQclear(r);
  PQfinish(c);
  // The counters share the bits of a signed 64-bit column.
  EXPECT_EQ(row, a + " scout -1 5 6 1234567890123 ");
}

// The registry holds at most its capacity; a new key then takes the place
// of the entry that went longest without an update reaching the node,
// whatever time the entries claim for themselves.
TEST(NodeRegistry, BoundedByUpdateOrder) {
  EXPECT_EQ(NodeRegistry().capacity(), kNodeRegistryCapacity);
  NodeRegistry r(3);
  auto entry = [](std::string key, u128 stamp) { return wire::NodeSummary{std::move(key), "kovra", 0, 0, 0, stamp, true}; };
  EXPECT_EQ(r.upsert(entry("a", 900)), std::nullopt);  // claims a time far ahead
  EXPECT_EQ(r.upsert(entry("b", 1)), std::nullopt);
  EXPECT_EQ(r.upsert(entry("c", 2)), std::nullopt);
  EXPECT_EQ(r.upsert(entry("b", 3)), std::nullopt);  // a refresh makes no room
  EXPECT_EQ(r.upsert(entry("d", 4)), "a");
  EXPECT_EQ(r.upsert(entry("e", 5)), "c");
  EXPECT_EQ(r.size(), 3u);
  EXPECT_TRUE(r.erase("b"));
  EXPECT_FALSE(r.erase("b"));
  EXPECT_EQ(r.upsert(entry("f", 6)), std::nullopt);
  EXPECT_EQ(r.upsert(entry("g", 7)), "d");
  std::vector<std::string> keys;
  for (const auto& [key, e] : r) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"e", "f", "g"}));
  EXPECT_EQ(r.at("g").last_report_ms, 7u);
}

}  // namespace registry_routes_test
}  // namespace kovra::api
