// The metric routes as a client sees them: the real control router and
// server on loopback, the real shared state behind them.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>

#include "api/control_router.h"
#include "api/control_router_test_support.h"
#include "api/http/test_client.h"
#include "core/clock.h"

namespace kovra::api {
namespace metrics_routes_test {

using http::bhttp::field;
using http::bhttp::status;
using http::bhttp::verb;
using http::testing::fetch;
using testing::parse_json;

// "name value" lines of the exposition, by name.
std::map<std::string, std::string> exposition_values(const std::string& text) {
  // Splits the text at newlines, drops blank lines and "#" comments, and cuts each other line at
  // its first space. "kovra_queue_depth 3" gives the value "3" under "kovra_queue_depth". A name
  // that occurs twice keeps its last value, so the size of the map counts distinct names, not
  // lines.
  std::map<std::string, std::string> values;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // With no newline left, end is npos and the length npos - pos reaches past the end, which
    // substr cuts to the rest of the text. A last line without a newline is therefore still read.
    std::string line = text.substr(pos, end - pos);
    pos = end == std::string::npos ? text.size() : end + 1;
    if (line.empty() || line[0] == '#') continue;
    size_t sp = line.find(' ');
    values[line.substr(0, sp)] = line.substr(sp + 1);
  }
  return values;
}

class MetricRoutesTest : public testing::ControlRouterTest {
 protected:
  MetricRoutesTest() : ControlRouterTest("metric_routes_reputation.json") {}
};

// Asks each metric route of a node that has counted nothing, and pins the whole bodies, so a
// renamed key, a changed key order or a 0 in place of 0.0 fails here.
TEST_F(MetricRoutesTest, FreshNodeAnswersZeros) {
  state_.started_at_ms = now_ms() + 60000;  // clock set back: uptime 0
  auto metrics = fetch(port(), verb::get, "/metrics");
  EXPECT_EQ(metrics.result(), status::ok);
  EXPECT_EQ(metrics[field::content_type], "text/plain; version=0.0.4");
  EXPECT_TRUE(metrics.body().starts_with("# HELP kovra_tokens_processed_total Total tokens processed.\n"
                                         "# TYPE kovra_tokens_processed_total counter\n"
                                         "kovra_tokens_processed_total 0\n"))
      << metrics.body();
  const auto values = exposition_values(metrics.body());
  // The count is checked first because the loop below it would pass on an empty map; together they
  // show twenty names, all at zero.
  EXPECT_EQ(values.size(), 20u);
  for (const auto& [name, value] : values) EXPECT_EQ(value, "0") << name;

  EXPECT_EQ(fetch(port(), verb::get, "/alerts").body(), R"({"alerts":[]})");
  EXPECT_EQ(fetch(port(), verb::get, "/metrics/latency-profile").body(),
            R"({"gossipsub_propagation_ms":{"p50":0,"p90":0,"p99":0,"samples":0},"source":"kovra-daemon"})");
  auto summary = fetch(port(), verb::get, "/metrics/summary");
  EXPECT_EQ(summary.result(), status::ok);
  EXPECT_EQ(summary[field::content_type], "application/json");
  // Even with nothing verified the verification rate is 100.0, not 0.0, and an empty registry
  // counts as "ok". Estimates print with a decimal point, counts without.
  EXPECT_EQ(summary.body(),
            R"({"active_nodes":0,"authentication_failure_rate":0.0,"average_latency_ms":0,)"
            R"("equivalent_cloud_gpu_cost_usd":0.0,"estimated_gpu_savings_percent":0.0,"estimated_gpu_savings_usd":0.0,)"
            R"("healthy_nodes":0,"node_identity_auth_failures_total":0,"node_identity_status":"ok","nodes":[],)"
            R"("offload_percentage_estimate":0.0,"p95_latency_ms":0,"p99_latency_ms":0,"queue_depth":0,)"
            R"("signature_verification_failures_total":0,"task_failures_total":0,)"
            R"("tokens_offloaded_to_scouts_total":0,"tokens_processed_total":0,"unhealthy_nodes":0,)"
            R"("verification_fallback_total":0,"verification_rate":100.0})");

  // The routes are GET only; HEAD gives the GET's head without a body.
  auto head = fetch(port(), verb::head, "/metrics");
  EXPECT_EQ(head.result(), status::ok);
  EXPECT_EQ(head.body(), "");
  EXPECT_EQ(head[field::content_type], "text/plain; version=0.0.4");
  // The path exists but the verb does not match, so the answer is 405 rather than a 404.
  auto post = fetch(port(), verb::post, "/metrics/summary", "{}");
  EXPECT_EQ(post.result(), status::method_not_allowed);
}

// Sets up one state and reads it through three routes, so that a figure shown by more than one of
// them, such as the queue depth or the p99 latency, is seen to agree.
TEST_F(MetricRoutesTest, BusyNodeFiguresAgreeAcrossRoutes) {
  const u128 now = now_ms();
  state_.started_at_ms = now - 3'600'000;
  state_.latency_ms->store(42);
  // Equal token counts make the offload estimate below 1,000,000 of 2,000,000, or 50.0 percent.
  state_.metrics->tokens_processed_total = 1'000'000;
  state_.metrics->tokens_offloaded_to_scouts_total = 1'000'000;
  state_.metrics->signature_verification_failures_total = 7;
  state_.metrics->fallback_invocations_total = 2;
  // 100 samples: the 0.5, 0.9, 0.95 and 0.99 quantiles fall in four
  // different buckets, so a p95 that reported the 0.9 one would show.
  for (int i = 0; i < 50; ++i) state_.latency_histogram->record(3);
  // In sorted order samples 1 to 50 are 3 ms, 51 to 90 are 40, 91 to 96 are 400 and 97 to 100 are
  // 7000. The 50th, 90th, 95th and 99th are reported as the bounds of their buckets: 5, 50, 500
  // and 10000.
  for (int i = 0; i < 40; ++i) state_.latency_histogram->record(40);
  for (int i = 0; i < 6; ++i) state_.latency_histogram->record(400);
  for (int i = 0; i < 4; ++i) state_.latency_histogram->record(7000);
  {
    // The test body is no coroutine and cannot await lock(), so it uses try_lock. Both guards must
    // be gone before the first fetch: the handlers wait for these same locks while this thread
    // waits for their answer.
    auto queue = state_.work_queue->try_lock().value();
    // The routes read only the queue's size, so three default entries are enough.
    queue->resize(3);
    auto registry = state_.node_registry->try_lock().value();
    // The flags of these three entries are stored as the opposite of what the health pass must
    // find, so an answer that merely repeated the stored flag would fail. A stamp in the future
    // counts as fresh, and one 31 seconds old as stale.
    registry->upsert(wire::NodeSummary{"fresh", "kovra", 1, 2, 3, now, false});
    registry->upsert(wire::NodeSummary{"future", "scout", 0, 0, 0, now + 100000, false});
    registry->upsert(wire::NodeSummary{"stale", "kovra", 0, 0, 0, now - 31000, true});
  }

  const auto values = exposition_values(fetch(port(), verb::get, "/metrics").body());
  // The active node count is 3, the stale entry included: this route takes the registry's size and
  // runs no health pass.
  const std::map<std::string, std::string> expected = {
      {"kovra_tokens_processed_total", "1000000"},
      {"kovra_tokens_offloaded_to_scouts_total", "1000000"},
      {"kovra_signature_verification_failures_total", "7"},
      {"kovra_queue_depth", "3"},
      {"kovra_active_node_count", "3"},
      {"kovra_node_latency_ms", "42"},
      {"kovra_e2e_request_latency_p50_ms", "5"},
      {"kovra_e2e_request_latency_p95_ms", "500"},
      {"kovra_e2e_request_latency_p99_ms", "10000"},
      {"kovra_fallback_invocations_total", "2"},
      {"kovra_scheduler_decision_latency_ms", "0"},
  };
  for (const auto& [name, value] : expected) EXPECT_EQ(values.at(name), value) << name;
  // The start was set 3,600,000 ms back, hence at least 3600 seconds; the upper bound leaves ten
  // seconds for a slow run.
  const uint64_t uptime = std::stoull(values.at("kovra_node_uptime_seconds"));
  EXPECT_GE(uptime, 3600u);
  EXPECT_LE(uptime, 3610u);

  EXPECT_EQ(fetch(port(), verb::get, "/metrics/latency-profile").body(),
            R"({"gossipsub_propagation_ms":{"p50":5,"p90":50,"p99":10000,"samples":100},"source":"kovra-daemon"})");

  const json::JsonValue summary = parse_json(fetch(port(), verb::get, "/metrics/summary").body());
  // Values are compared as JSON text, so the number's form counts too: 50.0 would not match 50.
  // The savings follow from the two lines above them, 46.0 percent of 4.0 being 1.84.
  const std::map<std::string, std::string> fields = {
      {"active_nodes", "3"},
      {"healthy_nodes", "2"},
      {"unhealthy_nodes", "1"},
      {"node_identity_status", R"("degraded")"},
      {"queue_depth", "3"},
      {"average_latency_ms", "42"},
      {"p95_latency_ms", "500"},
      {"p99_latency_ms", "10000"},
      {"offload_percentage_estimate", "50.0"},
      {"estimated_gpu_savings_percent", "46.0"},
      {"equivalent_cloud_gpu_cost_usd", "4.0"},
      {"estimated_gpu_savings_usd", "1.84"},
      {"verification_rate", "100.0"},
      {"signature_verification_failures_total", "7"},
  };
  for (const auto& [key, text] : fields) {
    const json::JsonValue* v = summary.find(key);
    // An assertion that ends the test, because the next line dereferences the pointer.
    ASSERT_NE(v, nullptr) << key;
    EXPECT_EQ(v->to_compact(), text) << key;
  }
  const json::JsonValue* nodes = summary.find("nodes");
  ASSERT_NE(nodes, nullptr);
  ASSERT_EQ(nodes->as_array().size(), 3u);
  // Looks each row up by its key, so the test does not depend on the order in which the registry
  // lists its entries.
  for (const json::JsonValue& node : nodes->as_array()) {
    const std::string& key = node.find("node_pubkey")->as_string();
    EXPECT_EQ(node.find("healthy")->as_bool(), key != "stale") << key;
  }
  // The health pass stays in the registry after the answer.
  auto registry = state_.node_registry->try_lock().value();
  EXPECT_TRUE(registry->at("fresh").healthy);
  EXPECT_TRUE(registry->at("future").healthy);
  EXPECT_FALSE(registry->at("stale").healthy);
}

// With 128 rows to a slice, 700 entries take five full slices and one of 60, so the joins between
// slices and a short last slice are both exercised.
TEST_F(MetricRoutesTest, ASummaryOfManySlicesHoldsEveryEntryOnceAndFitsTheReplyBudget) {
  constexpr int kNodes = 700;
  const u128 now = now_ms();
  {
    auto registry = state_.node_registry->try_lock().value();
    for (int i = 0; i < kNodes; ++i) {
      // Every third one stale.
      registry->upsert(wire::NodeSummary{"node-" + std::to_string(i), std::string(64, 'r'), 1, 2, 3,
                                         i % 3 == 0 ? now - 60000 : now, i % 3 != 0});
    }
  }
  // Parsing is itself a check: a comma missing or doubled where two slices meet would break the
  // JSON.
  const json::JsonValue summary = parse_json(fetch(port(), verb::get, "/metrics/summary").body());
  const auto& nodes = summary.find("nodes")->as_array();
  ASSERT_EQ(nodes.size(), static_cast<size_t>(kNodes));
  // The array's length alone would not notice one row repeated and another lost; as many distinct
  // keys as rows rules that out.
  std::set<std::string> keys;
  for (const json::JsonValue& node : nodes) {
    const std::string& key = node.find("node_pubkey")->as_string();
    keys.insert(key);
    // Dropping the five characters of "node-" leaves the index, from which the expected flag is
    // worked out again: node-3 is stale, node-4 healthy.
    EXPECT_EQ(node.find("healthy")->as_bool(), std::stoi(key.substr(5)) % 3 != 0) << key;
  }
  EXPECT_EQ(keys.size(), static_cast<size_t>(kNodes));
  EXPECT_EQ(summary.find("active_nodes")->as_u64(), static_cast<uint64_t>(kNodes));
  // Rounds 700 / 3 up, since index 0 is stale too: 702 / 3 = 234, for the indices 0, 3, up to 699.
  EXPECT_EQ(summary.find("unhealthy_nodes")->as_u64(), static_cast<uint64_t>((kNodes + 2) / 3));

  // About 200 KB of summary and its copy of the registry against 64 KiB
  // of budget beyond the exempt 16 KiB: refused, and nothing stays counted.
  http::ServerLimits tight;
  tight.reply_budget = 64 * 1024;
  // A second server over the same state, so it meets the same 700 entries and only the limits
  // differ.
  http::testing::RunningServer small(build_control_router(state_), {}, 2, tight);
  const auto refused = fetch(small.port(), verb::get, "/metrics/summary");
  EXPECT_EQ(refused.result(), status::service_unavailable);
  EXPECT_EQ(refused.body(), "Too many replies in flight");
  // Given back once the refusal has been written, which may be just after
  // the client has read it.
  EXPECT_TRUE(http::testing::wait_until([&] { return small.server().reply_bytes_in_flight() == 0; }))
      << small.server().reply_bytes_in_flight();
}

// One alert is pushed by hand and the next is raised by the monitor itself, which shows both the
// order of the list and the JSON names of the kinds.
TEST_F(MetricRoutesTest, AlertsComeOutOldestFirstInTheirJsonForm) {
  {
    auto alerts = state_.alerts->try_lock().value();
    alerts->push_alert({metrics::AlertKind::LatencySpike, metrics::AlertSeverity::Warning,
                        "p95 latency 250ms exceeds 3.0x baseline (60ms)", 1734230400000, 250.0, 180.0});
    // The second alert's message speaks of 10 events, so it was raised at the tenth check, and the
    // list of two shows that the nine before it raised none.
    for (int i = 0; i < 10; ++i) alerts->record_signature_check(false);
  }
  const json::JsonValue answer = parse_json(fetch(port(), verb::get, "/alerts").body());
  const auto& list = answer.find("alerts")->as_array();
  ASSERT_EQ(list.size(), 2u);
  // The raw strings need the delimiter x because the message ends in a parenthesis followed by a
  // quote, which would close a plain raw string early.
  EXPECT_EQ(list[0].to_compact(),
            R"x({"kind":"latency_spike","message":"p95 latency 250ms exceeds 3.0x baseline (60ms)",)x"
            R"x("severity":"warning","threshold":180.0,"triggered_at_ms":1734230400000,"value":250.0})x");
  // Only the kind and the message are compared here; the time stamp of this alert was not chosen
  // by the test.
  EXPECT_EQ(list[1].find("kind")->as_string(), "signature_failure_rate");
  EXPECT_EQ(list[1].find("message")->as_string(),
            "Signature failure rate 100.0% exceeds 5.0% threshold (10 failures in 10 events)");
}

}  // namespace metrics_routes_test
}  // namespace kovra::api
