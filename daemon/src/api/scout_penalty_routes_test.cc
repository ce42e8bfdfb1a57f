// The scout penalty routes over loopback: the outcomes a client reports
// and the two JSON forms in which the same row comes back.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "api/control_router_test_support.h"
#include "api/http/test_client.h"

namespace kovra::api {
namespace scout_penalty_routes_test {

using http::bhttp::status;
using http::bhttp::verb;
using http::testing::fetch;

class ScoutPenaltyRoutesTest : public testing::ControlRouterTest {
 protected:
  ScoutPenaltyRoutesTest() : ControlRouterTest("scout_penalty_reputation.json") {}

  std::string report(const std::string& body) {
    auto reply = fetch(port(), verb::post, "/scout/penalty", body);
    EXPECT_EQ(reply.result(), status::ok) << body;
    return reply.body();
  }
  std::string list() { return fetch(port(), verb::get, "/scout/penalty").body(); }
};

TEST_F(ScoutPenaltyRoutesTest, RowIsWrittenInDeclarationOrderOnPostAndSortedAndWidenedOnGet) {
  EXPECT_EQ(list(), R"({"ok":true,"peers":[]})");
  EXPECT_EQ(report(R"({"peer_id":"scout-1","accepted":true,"probability_bound":0.9})"),
            R"({"peer_id":"scout-1","score":100,"failures":0,"accepted":1,"blackholed":false,"success_rate":1.0,)"
            R"("p95_latency_ms":0,"last_reason":null})");
  report(R"({"peer_id":"scout-1","accepted":true,"probability_bound":0.9})");
  report(R"({"peer_id":"scout-1","accepted":true,"probability_bound":0.9,"latency_ms":40})");
  report(R"({"peer_id":"scout-1","accepted":false,"probability_bound":0.9})");
  EXPECT_EQ(report(R"({"peer_id":"scout-1","accepted":false,"probability_bound":0.1,"reason":"bad draft"})"),
            R"({"peer_id":"scout-1","score":60,"failures":2,"accepted":3,"blackholed":false,"success_rate":0.6,)"
            R"("p95_latency_ms":40,"last_reason":"bad draft"})");
  EXPECT_EQ(list(), R"({"ok":true,"peers":[{"accepted":3,"blackholed":false,"failures":2,"last_reason":"bad draft",)"
                    R"("p95_latency_ms":40,"peer_id":"scout-1","score":60,"success_rate":0.6000000238418579}]})");
}

TEST_F(ScoutPenaltyRoutesTest, LatencyRuleUsesTheNodesP95AndIsOffWhileNothingWasMeasured) {
  const std::string slow = R"({"peer_id":"slow","accepted":true,"probability_bound":0.5,"latency_ms":1000000})";
  EXPECT_NE(report(slow).find(R"("blackholed":false)"), std::string::npos);
  for (int i = 0; i < 20; ++i) state_.latency_histogram->record(80);
  const std::string row = report(slow);
  EXPECT_NE(row.find(R"("blackholed":true)"), std::string::npos) << row;
  EXPECT_NE(row.find(R"("last_reason":"High latency: 1000000ms (P95: )"), std::string::npos) << row;
}

TEST_F(ScoutPenaltyRoutesTest, MalformedUpdatesChangeNothing) {
  const std::string bodies[] = {
      R"({"peer_id":"x","accepted":true})",
      R"({"peer_id":"x","accepted":true,"probability_bound":0.5,"latency_ms":-1})",
      R"({"peer_id":"x","accepted":"yes","probability_bound":0.5})",
  };
  for (const std::string& b : bodies) {
    EXPECT_EQ(fetch(port(), verb::post, "/scout/penalty", b).result(), status::unprocessable_entity) << b;
  }
  EXPECT_EQ(list(), R"({"ok":true,"peers":[]})");
}

// Anyone may report for any peer id, so the texts a record keeps are
// bounded: over the bound the update is refused like a body that does not
// fit, and no record is made.
TEST_F(ScoutPenaltyRoutesTest, TextsOverTheirBoundsAreRefusedAndMakeNoRecord) {
  auto update = [](const std::string& peer, const std::string& reason) {
    return R"({"peer_id":")" + peer + R"(","accepted":false,"probability_bound":0.5,"reason":")" + reason + R"("})";
  };
  const std::string peer(128, 'p'), reason(512, 'r');
  const std::pair<std::string, const char*> refused[] = {
      {update(peer + "p", "x"), "peer_id too long: at most 128 bytes"},
      {update(peer, reason + "r"), "reason too long: at most 512 bytes"},
  };
  for (const auto& [body, text] : refused) {
    auto reply = fetch(port(), verb::post, "/scout/penalty", body);
    EXPECT_EQ(reply.result(), status::unprocessable_entity);
    EXPECT_EQ(reply.body(), "Failed to deserialize the JSON body into the target type: " + std::string(text));
  }
  EXPECT_EQ(list(), R"({"ok":true,"peers":[]})");
  EXPECT_NE(report(update(peer, reason)).find(R"("last_reason":")" + reason + R"(")"), std::string::npos);
  EXPECT_EQ(state_.scouts->try_lock().value()->size(), 1u);
}

// The listing is built in slices of rows: across their seams each record
// comes once, in the form of a listing of one. Under a reply budget that
// cannot hold it, it is refused while being built.
TEST_F(ScoutPenaltyRoutesTest, AListingOfManySlicesHoldsEveryRecordOnceAndFitsTheReplyBudget) {
  const std::string reason(400, 'r');
  constexpr int kScouts = 700;
  for (int i = 0; i < kScouts; ++i) {
    report(R"({"peer_id":"scout-)" + std::to_string(i) + R"(","accepted":false,"probability_bound":0.5,"reason":")" +
           reason + R"("})");
  }
  const std::string listing = list();
  json::JsonReader reader(listing, false);
  json::JsonValue value;
  ASSERT_TRUE(json::read_json_value(reader, value)) << listing.substr(0, 200);
  const auto& rows = value.find("peers")->as_array();
  ASSERT_EQ(rows.size(), static_cast<size_t>(kScouts));
  std::set<std::string> ids;
  for (const auto& row : rows) {
    ids.insert(row.find("peer_id")->as_string());
    EXPECT_EQ(row.find("last_reason")->as_string(), reason);
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>(kScouts));

  // About 340 KB of listing against 64 KiB of budget beyond the exempt
  // 16 KiB: refused part way, as a finished reply of that size would be.
  http::ServerLimits tight;
  tight.reply_budget = 64 * 1024;
  http::testing::RunningServer small(build_control_router(state_), {}, 2, tight);
  const auto refused = fetch(small.port(), verb::get, "/scout/penalty");
  EXPECT_EQ(refused.result(), status::service_unavailable);
  EXPECT_EQ(refused.body(), "Too many replies in flight");
  // Given back once the refusal has been written, which may be just after
  // the client has read it.
  EXPECT_TRUE(http::testing::wait_until([&] { return small.server().reply_bytes_in_flight() == 0; }))
      << small.server().reply_bytes_in_flight();
}

}  // namespace scout_penalty_routes_test
}  // namespace kovra::api
