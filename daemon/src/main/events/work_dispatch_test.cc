/*
 * Runs the dispatch coroutines against the fixture's recording network and shared state, then
 * checks the packets sent, the race pool, the log and the work results. The pipeline tests first
 * fill the host directory with hosts of layer 1, then dispatch an activation that leaves layer 0
 * and decode the copies that went out. The last test also serves HTTP on the tasks_ context, which
 * has to be run after the dispatch has returned for the answer to arrive.
 */
#include "main/events/work_dispatch.h"

#include <algorithm>

#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "api/race_pool.h"
#include "core/clock.h"
#include "main/events/node_topics.h"
#include "main/events/test_support.h"
#include "network/training_packet.h"
#include "codec/json/record.h"

namespace kovra::events {
namespace work_dispatch_test {

using testing::run;

class WorkDispatchTest : public testing::NodeFixture {
 protected:
  // Announces `count` hosts of layer 1 for the node's model.
  std::vector<std::string> announce_hosts(size_t count) {
    std::vector<std::string> ids;
    auto hosts = state_.layer_hosts->try_lock().value();
    u128 now = now_ms();
    for (size_t i = 0; i < count; ++i) {
      std::string id = testing::fresh_peer().to_base58();
      hosts->upsert({"default-model", 1, 1, id, now, now + 60000}, now);
      ids.push_back(id);
    }
    // The directory is expected to prefer the smallest ids, so after sorting the first n entries
    // are the hosts a fan-out of n should choose.
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  wire::PipelineForwardRequest request(std::optional<u128> created_at = std::nullopt) {
    wire::PipelineForwardRequest r;
    r.model_id = "default-model";
    // Current layer 0 makes layer 1 the next one, which is the layer announce_hosts fills.
    r.current_layer = 0;
    r.packet.request_id = "req-1";
    r.packet.step_id = "step-1";
    r.packet.source_peer_id = self();
    r.packet.shape = {1, 16};
    r.packet.format = network::TensorDtype::Fp32;
    r.packet.created_at_ms = created_at;
    return r;
  }
  // Decodes the published copies in the order they were sent, which the index-by-index comparison
  // with the sorted hosts relies on.
  std::vector<network::ForwardPassActivation> copies_sent() {
    std::vector<network::ForwardPassActivation> out;
    for (const auto& p : network_.published_on(kForwardPassTopic)) {
      auto packet = network::read_training_packet_json(p.data);
      EXPECT_TRUE(packet.ok() && packet->is_forward());
      out.push_back(std::get<network::ForwardPassActivation>(packet->pass));
    }
    return out;
  }
};

TEST(ForwardFanOutTest, ClampsToOneThroughEight) {
  // The pairs cover both bounds and a value beyond each: 0 is raised to 1, and 20 is cut to 8.
  for (auto [size, want] : {std::pair<uint64_t, uint64_t>{0, 1}, {1, 1}, {3, 3}, {8, 8}, {20, 8}}) {
    EXPECT_EQ(forward_fan_out(size), want) << size;
  }
}

TEST_F(WorkDispatchTest, CopiesGoToTheSmallestPeerIdsOfTheNextLayer) {
  for (auto [pool_size, want] : {std::pair<uint64_t, size_t>{0, 1}, {3, 3}, {20, 8}}) {
    // Pruning with the largest u128 as the time expires every host left from the previous round;
    // otherwise old ids would mix with the ten new ones.
    state_.layer_hosts->try_lock().value()->prune_expired(~u128{0});
    network_.published.clear();
    // Ten hosts are more than the cap of 8, so in the round with pool size 20 it is the cap that
    // limits the copies, not a shortage of hosts.
    std::vector<std::string> ids = announce_hosts(10);
    state_.race_pool_size = pool_size;
    run(on_pipeline_forward(ctx_, request()));
    std::vector<std::string> chosen(ids.begin(), ids.begin() + want);
    auto copies = copies_sent();
    ASSERT_EQ(copies.size(), want) << pool_size;
    for (size_t i = 0; i < copies.size(); ++i) {
      EXPECT_EQ(copies[i].target_peer_id, chosen[i]);
      EXPECT_EQ(copies[i].target_peer_pool, chosen);
    }
    auto pool = state_.race_pool->try_lock().value();
    // All rounds use the same race key with new hosts, so the candidates below match only if
    // starting a race replaces the earlier entry for that key.
    const api::RaceEntry* race = pool->find_race({"req-1", "step-1"});
    ASSERT_NE(race, nullptr);
    EXPECT_EQ(race->candidates, std::set<std::string>(chosen.begin(), chosen.end()));
    EXPECT_EQ(race->expected_shape, (std::vector<uint64_t>{1, 16}));
    EXPECT_EQ(race->expected_format, network::TensorDtype::Fp32);
    // The difference is exact because the dispatch derives the deadline from the same clock
    // reading it records as the start.
    EXPECT_EQ(race->deadline_ms - race->dispatched_at_ms, u128{3000});
  }
}

TEST_F(WorkDispatchTest, CreatedAtIsKeptOrStampedPerCopy) {
  announce_hosts(2);
  // A caller's timestamp, even one as old as 77, must pass through unchanged.
  run(on_pipeline_forward(ctx_, request(u128{77})));
  for (const auto& c : copies_sent()) EXPECT_EQ(c.created_at_ms, u128{77});
  network_.published.clear();
  u128 before = now_ms();
  run(on_pipeline_forward(ctx_, request()));
  for (const auto& c : copies_sent()) EXPECT_GE(*c.created_at_ms, before);
}

TEST_F(WorkDispatchTest, NoHostMeansNoRaceAndNoPublication) {
  run(on_pipeline_forward(ctx_, request()));
  EXPECT_EQ(logs_.count("pipeline dispatch skipped; no next-layer peers found"), 1u);
  EXPECT_TRUE(network_.published.empty());
  // The empty pool shows that the dispatch returns before it opens a race.
  EXPECT_EQ(state_.race_pool->try_lock().value()->race_count(), 0u);
}

TEST_F(WorkDispatchTest, RefusedCopiesLeaveTheRaceOpen) {
  announce_hosts(3);
  network_.publish_error = "no peers subscribed to topic";
  run(on_pipeline_forward(ctx_, request()));
  // All three copies are refused, yet the race opened ahead of them stays in the pool: a failed
  // publish does not undo it.
  EXPECT_EQ(state_.race_pool->try_lock().value()->race_count(), 1u);
}

TEST_F(WorkDispatchTest, BrowserResultIsRepublishedUnchanged) {
  network::ForwardPassActivation a = request().packet;
  a.target_peer_id = "12D3KooWRequester";
  a.created_at_ms = 9;
  run(on_browser_forward_result(ctx_, a));
  auto sent = network_.published_on(kForwardResultTopic);
  ASSERT_EQ(sent.size(), 1u);
  auto packet = network::read_training_packet_json(sent[0].data);
  ASSERT_TRUE(packet.ok());
  // Comparing whole structs shows that this path rewrites nothing, neither the target nor the
  // timestamp of 9.
  EXPECT_EQ(std::get<network::ForwardPassActivation>(packet->pass), a);
}

TEST_F(WorkDispatchTest, WorkRequestsArePublishedWithATimestamp) {
  u128 before = now_ms();
  run(on_work_request(ctx_, wire::WorkRequest{"w-1", "hello", 4, std::nullopt}));
  auto sent = network_.published_on(kWorkTopic);
  ASSERT_EQ(sent.size(), 1u);
  auto request = json::read_json_bytes<wire::WorkRequest>(sent[0].data);
  ASSERT_TRUE(request.ok());
  EXPECT_GE(*request->created_at_ms, before);
  EXPECT_EQ(logs_.count("published WorkRequest to gossipsub"), 1u);

  network_.publish_error = "no peers subscribed to topic";
  // This request brings its own timestamp and meets a network that refuses to publish. The
  // coroutine still finishes normally, and the network's error text ends up in the warning.
  run(on_work_request(ctx_, wire::WorkRequest{"w-2", "hello", 4, u128{5}}));
  auto warned = logs_.with_message("gossipsub publish failed (no peers?)");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("no peers subscribed to topic"), std::string::npos);
}

// A long prompt skips the peers: the central service is asked (here a
// one-shot HTTP server on loopback) and its answer becomes the request's
// work result, from a task the loop does not wait for.
TEST_F(WorkDispatchTest, LongContextGoesToTheCentralService) {
  namespace asio = boost::asio;
  // Hosts have to be known here: with none, the dispatch would stop at its missing-host warning
  // before it looks at the prompt's length.
  announce_hosts(2);
  // Port 0 lets the system pick a free port, which is read back on the next line to build the
  // fallback URL.
  asio::ip::tcp::acceptor acceptor(tasks_, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  // The coroutine reaches acceptor through the closure while it runs, so the lambda is kept in a
  // local that outlives it rather than called as a temporary.
  auto serve = [&acceptor]() -> asio::awaitable<void> {
    asio::ip::tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
    asio::streambuf head;
    co_await asio::async_read_until(socket, head, "\r\n\r\n", asio::use_awaitable);
    // The Content-Length of 9 is the length of "from afar".
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nConnection: close\r\n\r\nfrom afar";
    co_await asio::async_write(socket, asio::buffer(reply), asio::use_awaitable);
  };
  asio::co_spawn(tasks_, serve(), asio::detached);
  state_.fallback_config = std::make_shared<const gateway::FallbackConfig>(gateway::FallbackConfig::from_values(
      "10", "http://127.0.0.1:" + std::to_string(port) + "/v1/internal/scout-fallback"));
  {
    // The inner scope gives the lock back before the dispatch, which takes the same lock to look
    // the request up. Its 11 tokens are one over the threshold of 10 set above.
    auto pending = state_.fallback_requests->try_lock().value();
    pending->emplace("req-1", gateway::FallbackRequest{"req-1", "a long prompt", {}, 11, 4, 1});
  }

  run(on_pipeline_forward(ctx_, request()));
  EXPECT_TRUE(copies_sent().empty());
  EXPECT_EQ(state_.race_pool->try_lock().value()->race_count(), 0u);
  // The dispatch has only started the fallback task, so the exchange takes place here. Twenty
  // seconds is an upper limit; run_for returns sooner once the context has no work left.
  tasks_.run_for(std::chrono::seconds(20));

  auto results = state_.work_results->try_lock().value();
  ASSERT_EQ(results->size(), 1u);
  EXPECT_EQ(results->front().request_id, "req-1");
  EXPECT_EQ(results->front().peer_id, "centralized-fallback");
  // The whole reply body becomes a single draft token.
  EXPECT_EQ(results->front().draft_tokens, std::vector<std::string>{"from afar"});
}

}  // namespace work_dispatch_test
}  // namespace kovra::events
