// The forward pipeline routes over loopback, with the pipeline channel's
// receiving end held by the test in place of the event loop.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>

#include "api/loop_channels_test_support.h"
#include "api/http/test_client.h"

namespace kovra::api {
namespace pipeline_routes_test {

using http::bhttp::status;
using http::bhttp::verb;
using http::testing::fetch;

constexpr const char* kPacket =
    R"({"request_id":"req","step_id":"s1","source_peer_id":"me","tensor_name":"h","shape":[1,4],"format":"fp16"})";

// model_member is spliced in as raw text and brings its own trailing comma; the empty text leaves
// the member out. The layer is the largest uint32_t value.
std::string forward_body(const std::string& model_member) {
  return "{" + model_member + R"("current_layer":4294967295,"packet":)" + kPacket + "}";
}

AppStateInputs node_inputs() {
  AppStateInputs in;
  in.model_id = "node-model";
  return in;
}

// Plays client and event loop at once: forward() and pop() go through HTTP, while state_ and
// receivers_ reach the race pool and the channel's far end directly.
class PipelineRoutesTest : public testing::LoopChannelsRouterTest {
 protected:
  PipelineRoutesTest() : LoopChannelsRouterTest("pipeline_routes_reputation.json", node_inputs()) {}
  // Expects 200 even when the send fails, since that reply carries its ok false in the body.
  std::string forward(const std::string& body) {
    auto reply = fetch(port(), verb::post, "/pipeline/forward", body);
    EXPECT_EQ(reply.result(), status::ok) << body;
    return reply.body();
  }
  std::string pop(const std::string& query) {
    auto reply = fetch(port(), verb::get, "/pipeline/pop-forward-result" + query);
    EXPECT_EQ(reply.result(), status::ok) << query;
    return reply.body();
  }
  // Runs a whole race for one peer straight in the pool. It starts at at - 7 and is won at at, so
  // latency_ms comes out as 7, and at must be at least 7 or the unsigned subtraction wraps.
  // value() needs the lock to be free, so no request may hold the pool meanwhile. A failed
  // ASSERT_EQ ends only this helper, not the test that called it.
  void win(const std::string& request_id, const std::string& step_id, const std::string& winner, u128 at) {
    auto pool = state_.race_pool->try_lock().value();
    wire::RaceKey key{request_id, step_id};
    pool->start_race(key, {1}, network::TensorDtype::Fp16, {winner}, at - 7, at + 1000);
    ASSERT_EQ(pool->accept_response(at, key, winner, {1}, network::TensorDtype::Fp16), RaceAcceptOutcome::Accepted);
  }
};

const char kQueued[] = R"({"detail":"queued for pooled forward dispatch","ok":true})";
const char kNone[] = R"({"detail":"no completed race result available","ok":false})";

TEST_F(PipelineRoutesTest, ForwardQueuesThePacketWithTheModelIdResolved) {
  struct Case {
    std::string model_member;
    std::string model;
  };
  const Case cases[] = {
      {"", "node-model"},
      {R"("model_id":null,)", "node-model"},
      {R"("model_id":"",)", ""},
      {R"("model_id":"other",)", "other"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(forward(forward_body(c.model_member)), kQueued);
    // The handler answers only after its send is done, so the item is already in the channel and
    // no wait is needed here.
    std::optional<wire::PipelineForwardRequest> item = receivers_->pipeline_rx.try_receive();
    ASSERT_TRUE(item) << c.model_member;
    EXPECT_EQ(item->model_id, c.model);
    // Any layer is queued; the loop decides whether a host exists.
    EXPECT_EQ(item->current_layer, 4294967295u);
    EXPECT_EQ(item->packet.request_id, "req");
    EXPECT_EQ(item->packet.shape, (std::vector<uint64_t>{1, 4}));
  }
  EXPECT_FALSE(receivers_->pipeline_rx.try_receive());

  // Malformed bodies never reach the channel.
  EXPECT_EQ(fetch(port(), verb::post, "/pipeline/forward", R"({"packet":{}})").result(), status::unprocessable_entity);
  EXPECT_EQ(fetch(port(), verb::post, "/pipeline/forward", R"({"current_layer":1})").result(),
            status::unprocessable_entity);
  // Text that is not complete JSON gives 400, whereas readable JSON that lacks a member gives 422.
  EXPECT_EQ(fetch(port(), verb::post, "/pipeline/forward", "{", "application/json").result(), status::bad_request);
  EXPECT_EQ(fetch(port(), verb::post, "/pipeline/forward", forward_body(""), "text/plain").result(),
            status::unsupported_media_type);
  EXPECT_FALSE(receivers_->pipeline_rx.try_receive());
}

TEST_F(PipelineRoutesTest, ForwardWaitsForRoomAndReportsAClosedLoop) {
  // Fills the channel to its capacity so that the next send has to wait.
  for (size_t i = 0; i < kPipelineChannelCapacity; ++i) {
    ASSERT_TRUE(state_.pipeline_tx.try_send(wire::PipelineForwardRequest{}).ok());
  }
  // The port is read here and captured by value, so the second thread does not touch the fixture.
  const uint16_t p = port();
  auto waiting = std::async(std::launch::async, [p] {
    return fetch(p, verb::post, "/pipeline/forward", forward_body(R"("model_id":"late",)")).body();
  });
  // No reply within 300 ms shows the handler still waiting in its send; the single receive below
  // then makes room for one item.
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  ASSERT_TRUE(receivers_->pipeline_rx.try_receive());
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(waiting.get(), kQueued);

  // The channel is full again by now, since the late item took the freed place. Destroying the
  // receiving end has to make the next send fail instead of waiting for room.
  receivers_.reset();
  EXPECT_EQ(forward(forward_body("")), R"({"detail":"channel error: channel closed","ok":false})");
}

TEST_F(PipelineRoutesTest, ResultsAreHandedOutOncePerRaceAndNeverToAnotherRace) {
  EXPECT_EQ(pop(""), kNone);
  win("r1", "s1", "peer-a", 1000);
  win("r1", "s2", "peer-b", 2000);
  win("r2", "s1", "peer-c", 3000);
  win("", "", "peer-d", 4000);
  win("r1", "s1", "peer-e", 5000);

  // HEAD shows what GET would hand out and leaves it.
  EXPECT_EQ(fetch(port(), verb::head, "/pipeline/pop-forward-result?step_id=s2").result(), status::ok);
  struct Case {
    std::string query;
    std::string winner;  // empty: nothing to take
  };
  // Each hit removes its result, so the order of the rows matters. r1/s1 was won twice and its
  // results come out oldest first, peer-a before peer-e. The second request for r2 finds nothing
  // because the first one took peer-c. By the last row all five wins are gone, so even a query
  // without ids gets none.
  const Case cases[] = {
      {"?request_id=r9", ""},              // no race of that id; the others stay
      {"?request_id=r1&step_id=s9", ""},
      {"?step_id=s2", "peer-b"},           // one id given: only that race's results
      {"?request_id=r2", "peer-c"},
      {"?request_id=r2", ""},
      {"?request_id=&step_id=", "peer-d"},  // two empty ids name the empty race
      {"?request_id=r1&step_id=s1", "peer-a"},
      {"?request_id=r1&step_id=s1", "peer-e"},
      {"", ""},
  };
  for (const Case& c : cases) {
    const std::string got = pop(c.query);
    if (c.winner.empty()) {
      EXPECT_EQ(got, kNone) << c.query;
    } else {
      EXPECT_NE(got.find(R"("winner_peer_id":")" + c.winner + "\""), std::string::npos) << c.query << " " << got;
    }
  }
  // This race starts at 1700000000116 and is won 7 ms later. It is the only result in the pool,
  // and comparing the whole body fixes the key order and the number forms.
  win("r3", "s3", "peer-f", 1700000000123);
  EXPECT_EQ(pop(""), R"({"ok":true,"result":{"accepted_at_ms":1700000000123,"key":{"request_id":"r3","step_id":"s3"},)"
                     R"("latency_ms":7.0,"winner_peer_id":"peer-f"}})");
  EXPECT_EQ(fetch(port(), verb::get, "/pipeline/pop-forward-result?step_id=a&step_id=b").result(),
            status::bad_request);
}

}  // namespace pipeline_routes_test
}  // namespace kovra::api
