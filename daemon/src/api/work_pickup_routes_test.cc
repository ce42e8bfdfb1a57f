// Work pickup as a client sees it: the real control router and server on
// loopback, the shared queues filled the way the event loop and the draft
// routes fill them.

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/control_router.h"
#include "api/control_router_test_support.h"
#include "api/http/test_client.h"

namespace kovra::api {
namespace work_pickup_routes_test {

using http::bhttp::status;
using http::bhttp::verb;
using http::testing::fetch;

class WorkPickupTest : public testing::ControlRouterTest {
 protected:
  WorkPickupTest() : ControlRouterTest("work_pickup_reputation.json") {}
  std::string get(const std::string& target) {
    auto reply = fetch(port(), verb::get, target);
    EXPECT_EQ(reply.result(), status::ok) << target;
    return reply.body();
  }
  void queue_result(wire::WorkResponse r) { state_.work_results->try_lock().value()->push(std::move(r), 2048); }
  // As draft delivery files a draft: under its work id, and queued as a copy.
  void file_draft(const std::string& work_id, const wire::WorkResponse& draft) {
    std::shared_ptr<DraftClaim> claim = state_.draft_results->try_lock().value()->insert(work_id, draft);
    ASSERT_NE(claim, nullptr);
    state_.work_results->try_lock().value()->push(draft, 2048, std::move(claim));
  }
  uint64_t tokens_processed() const { return state_.metrics->tokens_processed_total.load(); }
};

TEST_F(WorkPickupTest, WorkComesOutOldestFirstOnBothPaths) {
  EXPECT_EQ(get("/pop-work"), R"({"work":null})");
  {
    auto queue = state_.work_queue->try_lock().value();
    queue->push_back(wire::WorkRequest{"a", "first prompt", 4, std::nullopt});
    queue->push_back(wire::WorkRequest{"b", "second prompt", 8, u128{1700000000000}});
  }
  // HEAD shows the head of the queue without taking it.
  auto head = fetch(port(), verb::head, "/pop-work");
  EXPECT_EQ(head.result(), status::ok);
  EXPECT_EQ(head.body(), "");
  EXPECT_EQ(get("/pop-work"), R"({"work":{"created_at_ms":null,"min_tokens":4,"prompt_context":"first prompt","request_id":"a"}})");
  EXPECT_EQ(get("/v1/scout/work"),
            R"({"work":{"created_at_ms":1700000000000,"min_tokens":8,"prompt_context":"second prompt","request_id":"b"}})");
  EXPECT_EQ(get("/v1/scout/work"), R"({"work":null})");
}

TEST_F(WorkPickupTest, ResultsByRequestIdOrOldestFirst) {
  EXPECT_EQ(get("/pop-result"), R"({"result":null})");
  EXPECT_EQ(tokens_processed(), 0u);

  queue_result({"r1", "peer-a", {"x"}, 0.1f, u128{5}});
  queue_result({"other", "peer-b", {}, 0.0f, std::nullopt});
  queue_result({"r1", "peer-c", {"p", "q", "r"}, 2.5f, std::nullopt});
  queue_result({"", "peer-d", {"e"}, 1.0f, std::nullopt});

  // The older of two results for one id first; the other entries keep their order.
  EXPECT_EQ(get("/pop-result?request_id=r1"),
            R"({"result":{"created_at_ms":5,"draft_tokens":["x"],"latency_ms":0.10000000149011612,"peer_id":"peer-a","request_id":"r1"}})");
  EXPECT_EQ(tokens_processed(), 1u);
  EXPECT_EQ(get("/pop-result?request_id=r1&ignored=1"),
            R"({"result":{"created_at_ms":null,"draft_tokens":["p","q","r"],"latency_ms":2.5,"peer_id":"peer-c","request_id":"r1"}})");
  EXPECT_EQ(tokens_processed(), 4u);
  EXPECT_EQ(get("/pop-result?request_id=r1"), R"({"result":null})");
  // An empty id matches only the empty id.
  EXPECT_EQ(get("/pop-result?request_id="),
            R"({"result":{"created_at_ms":null,"draft_tokens":["e"],"latency_ms":1.0,"peer_id":"peer-d","request_id":""}})");
  EXPECT_EQ(get("/pop-result"),
            R"({"result":{"created_at_ms":null,"draft_tokens":[],"latency_ms":0.0,"peer_id":"peer-b","request_id":"other"}})");
  EXPECT_EQ(get("/pop-result"), R"({"result":null})");
  EXPECT_EQ(tokens_processed(), 5u);
}

TEST_F(WorkPickupTest, DraftIsHandedOutFromTheMapThenFromTheQueue) {
  wire::WorkResponse draft{"w1", "scout-1", {"a", "b"}, 0.0f, std::nullopt};
  file_draft("w1", draft);

  auto head = fetch(port(), verb::head, "/pop-result?request_id=w1");
  EXPECT_EQ(head.result(), status::ok);
  EXPECT_EQ(head.body(), "");
  EXPECT_EQ(tokens_processed(), 0u);

  const std::string expected =
      R"({"result":{"created_at_ms":null,"draft_tokens":["a","b"],"latency_ms":0.0,"peer_id":"scout-1","request_id":"w1"}})";
  EXPECT_EQ(get("/pop-result?request_id=w1"), expected);
  EXPECT_TRUE(state_.draft_results->try_lock().value()->empty());
  // Its queued copy went with it: handed out once, its tokens counted once.
  EXPECT_EQ(get("/pop-result?request_id=w1"), R"({"result":null})");
  EXPECT_EQ(tokens_processed(), 2u);
}

TEST_F(WorkPickupTest, DraftTakenFromTheQueueLeavesNoFiledCopy) {
  // A gossip answer for the same id stays queued; only the draft's own copy goes.
  wire::WorkResponse draft{"w2", "scout-1", {"a"}, 0.0f, std::nullopt};
  wire::WorkResponse gossip{"w2", "scout-2", {"g", "h"}, 1.0f, std::nullopt};
  file_draft("w2", draft);
  queue_result(gossip);
  EXPECT_EQ(get("/pop-result"),
            R"({"result":{"created_at_ms":null,"draft_tokens":["a"],"latency_ms":0.0,"peer_id":"scout-1","request_id":"w2"}})");
  EXPECT_TRUE(state_.draft_results->try_lock().value()->empty());
  EXPECT_EQ(get("/pop-result?request_id=w2"),
            R"({"result":{"created_at_ms":null,"draft_tokens":["g","h"],"latency_ms":1.0,"peer_id":"scout-2","request_id":"w2"}})");
  EXPECT_EQ(get("/pop-result?request_id=w2"), R"({"result":null})");
  EXPECT_EQ(tokens_processed(), 3u);
}

// Clients racing for the same drafts, by id and oldest first, on a server
// of several threads: every draft is handed out exactly once, none lost.
TEST_F(WorkPickupTest, ConcurrentPopsHandEachDraftOutOnce) {
  constexpr int kDrafts = 48;
  constexpr int kClients = 8;
  for (int i = 0; i < kDrafts; ++i) {
    const std::string id = "w" + std::to_string(i);
    file_draft(id, wire::WorkResponse{id, "scout", {"t"}, 0.0f, std::nullopt});
  }
  server_ = std::make_unique<http::testing::RunningServer>(build_control_router(state_), http::CorsPolicy{}, 8);
  const uint16_t p = server_->port();

  std::mutex mu;
  std::map<std::string, int> handed_out;
  auto client = [&](int n) {
    for (int i = 0; i < kDrafts; ++i) {
      // Half the clients ask by id, all in one order so that they collide;
      // the others take the oldest result.
      const std::string target = n % 2 == 0 ? "/pop-result?request_id=w" + std::to_string(i) : "/pop-result";
      auto reply = fetch(p, verb::get, target);
      EXPECT_EQ(reply.result(), status::ok);
      json::JsonValue body = testing::parse_json(reply.body());
      const json::JsonValue* result = body.find("result");
      if (result == nullptr || !result->is_object()) continue;
      std::lock_guard lock(mu);
      ++handed_out[result->find("request_id")->as_string()];
    }
  };
  std::vector<std::thread> clients;
  for (int n = 0; n < kClients; ++n) clients.emplace_back(client, n);
  for (auto& t : clients) t.join();
  for (std::string left = get("/pop-result"); left != R"({"result":null})"; left = get("/pop-result")) {
    ++handed_out[testing::parse_json(left).find("result")->find("request_id")->as_string()];
  }

  ASSERT_EQ(handed_out.size(), static_cast<std::size_t>(kDrafts));
  for (const auto& [id, times] : handed_out) EXPECT_EQ(times, 1) << id;
  EXPECT_EQ(tokens_processed(), static_cast<uint64_t>(kDrafts));
  EXPECT_TRUE(state_.draft_results->try_lock().value()->empty());
  EXPECT_TRUE(state_.work_results->try_lock().value()->empty());
}

TEST_F(WorkPickupTest, TimestampBeyondTheValueFormIsHandedOutAsNull) {
  const u128 huge = u128{std::numeric_limits<uint64_t>::max()} + 1;
  queue_result({"big", "peer", {}, 0.0f, huge});
  state_.work_queue->try_lock().value()->push_back(wire::WorkRequest{"big", "prompt", 1, huge});
  EXPECT_EQ(get("/pop-result"),
            R"({"result":{"created_at_ms":null,"draft_tokens":[],"latency_ms":0.0,"peer_id":"peer","request_id":"big"}})");
  EXPECT_EQ(get("/pop-work"), R"({"work":{"created_at_ms":null,"min_tokens":1,"prompt_context":"prompt","request_id":"big"}})");
  EXPECT_EQ(get("/pop-result"), R"({"result":null})");
}

TEST_F(WorkPickupTest, AmbiguousQueryIsRefusedAndTakesNothing) {
  queue_result({"a", "peer", {"t"}, 0.0f, std::nullopt});
  auto reply = fetch(port(), verb::get, "/pop-result?request_id=a&request_id=b");
  EXPECT_EQ(reply.result(), status::bad_request);
  EXPECT_EQ(state_.work_results->try_lock().value()->size(), 1u);
  EXPECT_EQ(tokens_processed(), 0u);
}

}  // namespace work_pickup_routes_test
}  // namespace kovra::api
