/*
 * Tests the summary's health pass and rendering without a server, locks or a real clock. Each test
 * fills a plain map as the registry and passes it to summary_text, which runs the same steps as
 * the route but in one go. The result is compared as text or parsed back to look at single fields.
 * The registry is passed by reference, so a test can also check the flags that the pass left in
 * it.
 */
#include "api/metrics_summary.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "codec/json/reader.h"
#include "codec/json/value_reader.h"

namespace kovra::api {
namespace metrics_summary_test {

using metrics::MetricsCounters;
using metrics::raise;

// A fixed time, so that ages at the edge of the timeout are exact to the millisecond.
constexpr u128 kNow = 1'734'230'000'000;

// The summary of `registry` in one go: its health pass, then the frame
// around every row.
template <typename Registry>
std::string summary_text(const SummaryInputs& in, const MetricsCounters& counters, Registry& registry) {
  // The pass must come first: the frame counts the flags it sets, and the rows print them. As a
  // template this takes both the ordered and the unordered map used below.
  const std::vector<wire::NodeSummary> nodes = checked_entries(in, registry);
  SummaryFrame frame = summary_frame(in, counters.snapshot(), nodes);
  std::string text = frame.head;
  for (std::size_t i = 0; i < nodes.size(); ++i) append_summary_row(text, nodes[i], i == 0);
  return text + frame.tail;
}

json::JsonValue parsed(const std::string& text) {
  json::JsonReader reader(text, false);
  json::JsonValue value;
  // A failed read is reported with the text but does not stop the test, so the caller's checks
  // then run on whatever was read.
  EXPECT_TRUE(json::read_json_value(reader, value)) << text;
  return value;
}

// Pins the full text for an empty registry, where the head and the tail meet directly and must
// give "nodes":[] with no stray comma.
TEST(SummaryAnswer, FreshNodeHasZerosOkAndNoNodes) {
  MetricsCounters counters;
  std::map<std::string, wire::NodeSummary> registry;
  EXPECT_EQ(summary_text(SummaryInputs{{}, kNow, 0, 0, 30000}, counters, registry),
            R"({"active_nodes":0,"authentication_failure_rate":0.0,"average_latency_ms":0,)"
            R"("equivalent_cloud_gpu_cost_usd":0.0,"estimated_gpu_savings_percent":0.0,"estimated_gpu_savings_usd":0.0,)"
            R"("healthy_nodes":0,"node_identity_auth_failures_total":0,"node_identity_status":"ok","nodes":[],)"
            R"("offload_percentage_estimate":0.0,"p95_latency_ms":0,"p99_latency_ms":0,"queue_depth":0,)"
            R"("signature_verification_failures_total":0,"task_failures_total":0,)"
            R"("tokens_offloaded_to_scouts_total":0,"tokens_processed_total":0,"unhealthy_nodes":0,)"
            R"("verification_fallback_total":0,"verification_rate":100.0})");
}

TEST(SummaryAnswer, HealthPassRewritesRegistryAndCounts) {
  MetricsCounters counters;
  // Each counter gets a different value, so two fields swapped in the answer would show.
  raise(counters.tokens_processed_total, 7);
  raise(counters.task_failures_total, 2);
  raise(counters.signature_verification_failures_total, 3);
  raise(counters.verification_fallback_total, 4);
  // Each stored flag is the opposite of the expected one, so the pass has to change all three. The
  // limit is inclusive: an age of 30000 ms passes and 30001 fails.
  std::map<std::string, wire::NodeSummary> registry = {
      {"a", {"a", "kovra", 1, 2, 3, kNow - 30000, false}},    // exactly the timeout old: healthy
      {"b", {"b", "scout", 4, 5, 6, kNow - 30001, true}},     // a millisecond older: unhealthy
      {"c", {"c", "gateway", 7, 8, 9, kNow + 5000, false}},   // from the future: healthy
  };
  // The percentiles differ from one another, so a p95 field filled from a neighbouring quantile
  // would not be 150.
  const SummaryInputs in{{25, 50, 150, 1000, 9}, kNow, 12, 33, 30000};
  const std::string text = summary_text(in, counters, registry);
  const json::JsonValue v = parsed(text);
  EXPECT_TRUE(registry["a"].healthy);
  EXPECT_FALSE(registry["b"].healthy);
  EXPECT_TRUE(registry["c"].healthy);
  EXPECT_EQ(v.find("active_nodes")->as_u64(), 3u);
  EXPECT_EQ(v.find("healthy_nodes")->as_u64(), 2u);
  EXPECT_EQ(v.find("unhealthy_nodes")->as_u64(), 1u);
  EXPECT_EQ(v.find("node_identity_status")->as_string(), "degraded");
  EXPECT_EQ(v.find("p95_latency_ms")->as_u64(), 150u);  // the 0.95 quantile
  EXPECT_EQ(v.find("p99_latency_ms")->as_u64(), 1000u);
  EXPECT_EQ(v.find("queue_depth")->as_u64(), 12u);
  EXPECT_EQ(v.find("average_latency_ms")->as_u64(), 33u);
  EXPECT_EQ(v.find("tokens_processed_total")->as_u64(), 7u);
  EXPECT_EQ(v.find("task_failures_total")->as_u64(), 2u);
  EXPECT_EQ(v.find("signature_verification_failures_total")->as_u64(), 3u);
  EXPECT_EQ(v.find("verification_fallback_total")->as_u64(), 4u);
  const auto& nodes = v.find("nodes")->as_array();
  ASSERT_EQ(nodes.size(), 3u);
  // The map is ordered by key, so index 1 is "b". Its stamp is kNow - 30001 = 1734229969999, and
  // its flag is already the rewritten one.
  EXPECT_EQ(nodes[1].to_compact(),
            R"({"healthy":false,"last_report_ms":1734229969999,"node_latency_ms":5,"node_pubkey":"b",)"
            R"("queue_depth":4,"role":"scout","uptime_seconds":6})");
  // The rows between the frame's two halves, as one object would have them.
  EXPECT_EQ(v.to_compact(), text);
}

TEST(SummaryAnswer, ReportStampBeyondSixtyFourBitsKeepsTheRouteAnswering) {
  MetricsCounters counters;
  // The cast comes before the shift, since shifting a plain int by 100 bits would be undefined.
  std::unordered_map<std::string, wire::NodeSummary> registry = {
      {"z", {"z", "kovra", 0, 0, 0, static_cast<u128>(1) << 100, false}}};
  const json::JsonValue v = parsed(summary_text(SummaryInputs{{}, kNow, 0, 0, 30000}, counters, registry));
  // 2^100 lies far after kNow, so the entry counts as a report from the future and is healthy. The
  // pass works on the full 128-bit stamp; only the rendered row is clamped.
  EXPECT_TRUE(registry["z"].healthy);
  EXPECT_EQ(v.find("nodes")->as_array()[0].find("last_report_ms")->as_u64(), std::numeric_limits<uint64_t>::max());
}

}  // namespace metrics_summary_test
}  // namespace kovra::api
