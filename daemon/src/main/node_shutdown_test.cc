// Metric reports sent while the real kovra-daemon binary is told to stop.
#include <signal.h>
#include <sqlite3.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "main/testing/node_http.h"
#include "main/testing/node_process.h"
#include "node/testing/independent_signer.h"

namespace kovra::daemon::testing {
namespace node_shutdown_test {

constexpr std::string_view kAccepted = R"({"detail":"metrics report accepted","ok":true})";

uint64_t wall_ms() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// The payload's canonical text; `seq` goes into uptime_seconds, so each
// stored row tells which report it was.
std::string report_payload(const std::string& key, uint64_t seq, uint64_t timestamp_ms) {
  return R"({"node_pubkey":")" + key + R"(","role":"kovra","queue_depth":1,"node_latency_ms":12,"uptime_seconds":)" +
         std::to_string(seq) + R"(,"timestamp_ms":)" + std::to_string(timestamp_ms) + "}";
}

// uptime_seconds of every row stored for each node key.
std::map<std::string, std::set<uint64_t>> stored_reports(const std::filesystem::path& db_path) {
  std::map<std::string, std::set<uint64_t>> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT node_pubkey, uptime_seconds FROM node_metrics_reports", -1, &s, nullptr) ==
        SQLITE_OK) {
      while (sqlite3_step(s) == SQLITE_ROW) {
        rows[reinterpret_cast<const char*>(sqlite3_column_text(s, 0))].insert(
            static_cast<uint64_t>(sqlite3_column_int64(s, 1)));
      }
    }
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  return rows;
}

class NodeShutdown : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kovra-node-stop-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::filesystem::path root_;
};

// Eight signed senders keep reporting while the node gets the signal. The
// node may refuse a report (503) or leave it unanswered once it winds
// down, but every report it answered "accepted", before the signal or
// after, is in metrics.db once the process has exited.
TEST_P(NodeShutdown, EveryReportAnsweredAcceptedIsStoredWhenTheProcessExits) {
  const int signal_number = GetParam();
  NodeProcess node(root_ / "node");
  NodePorts ports = NodePorts::pick();
  node.start(ports.args());
  using boost::beast::http::verb;
  ASSERT_TRUE(eventually([&] { return http_request(ports.control, verb::get, "/wallet/address").first == 200; },
                         std::chrono::seconds(30)))
      << node.out() << node.err();

  constexpr int kSenders = 8;
  // Below the store's 1,000 rows of one key, so none is trimmed away.
  constexpr uint64_t kMostEach = 900;
  std::atomic<bool> signalled{false};
  std::atomic<int> accepted_total{0}, accepted_after_signal{0}, refused_after_signal{0};
  std::mutex mu;
  std::map<std::string, std::vector<uint64_t>> accepted;
  std::vector<std::thread> senders;
  for (int i = 0; i < kSenders; ++i) {
    senders.emplace_back([&] {
      const auto key = kovra::testing::IndependentSigner::random();
      const std::string hex = key.public_hex();
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(90);
      for (uint64_t seq = 1; seq <= kMostEach && std::chrono::steady_clock::now() < give_up; ++seq) {
        const bool after = signalled.load();
        const uint64_t now = wall_ms();
        auto [status, body] = http_request(ports.control, verb::post, "/signed/metrics-report",
                                           key.signed_request(report_payload(hex, seq, now), seq, now));
        if (status == 0) break;  // the process is gone
        if (status == 200 && body == kAccepted) {
          ++accepted_total;
          if (after) ++accepted_after_signal;
          std::lock_guard lock(mu);
          accepted[hex].push_back(seq);
        } else if (after) {
          ++refused_after_signal;
        }
      }
    });
  }
  // Signalled mid-flood.
  EXPECT_TRUE(eventually([&] { return accepted_total.load() >= 200; }, std::chrono::seconds(60)));
  signalled = true;
  ::kill(node.pid(), signal_number);
  EXPECT_EQ(node.wait_exit(std::chrono::seconds(30)), 0) << node.err();
  for (auto& t : senders) t.join();

  const auto stored = stored_reports(node.data_dir() / "metrics.db");
  std::size_t missing = 0, checked = 0;
  for (const auto& [key, seqs] : accepted) {
    const auto it = stored.find(key);
    for (uint64_t seq : seqs) {
      ++checked;
      if (it == stored.end() || !it->second.contains(seq)) ++missing;
    }
  }
  EXPECT_GE(checked, 200u);
  EXPECT_EQ(missing, 0u) << "of " << checked << " accepted (" << accepted_after_signal.load()
                         << " sent after the signal; " << refused_after_signal.load() << " refused after it)";
}

INSTANTIATE_TEST_SUITE_P(SigtermAndSigint, NodeShutdown, ::testing::Values(SIGTERM, SIGINT),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == SIGTERM ? "Sigterm" : "Sigint");
                         });

}  // namespace node_shutdown_test
}  // namespace kovra::daemon::testing
