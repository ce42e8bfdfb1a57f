// Next-layer discovery over loopback: the directory filled as the event
// loop fills it, the registry and reputation shaping the order.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "api/control_router_test_support.h"
#include "api/http/test_client.h"
#include "core/clock.h"
#include "network/reputation_file.h"
#include "runtime/blocking_pool.h"

namespace kovra::api {
namespace layers_next_route_test {

using http::bhttp::status;
using http::bhttp::verb;
using http::testing::fetch;

class LayersNextTest : public testing::ControlRouterTest {
 protected:
  LayersNextTest() : ControlRouterTest("layers_next_reputation.json") {}

  void announce(const std::string& peer, uint32_t start, uint32_t end, std::string model = "default-model",
                u128 lifetime_ms = 60000) {
    const u128 now = now_ms();
    state_.layer_hosts->try_lock().value()->upsert({std::move(model), start, end, peer, now, now + lifetime_ms}, now);
  }
  std::string next(const std::string& query) {
    auto reply = fetch(port(), verb::get, "/layers/next?" + query);
    EXPECT_EQ(reply.result(), status::ok) << query;
    return reply.body();
  }
};

TEST_F(LayersNextTest, AnswersTheHostsOfTheFollowingLayerOnly) {
  EXPECT_EQ(next("current_layer=3"),
            R"({"count":0,"current_layer":3,"model_id":"default-model","next_layer":4,"ok":true,"peers":[]})");
  announce("host-4", 4, 7);
  announce("covers-4", 2, 5);            // covers layer 4 but starts below it
  announce("other-model", 4, 4, "m2");
  announce("empty-model", 4, 4, "");
  announce("top", 4294967295u, 4294967295u);
  EXPECT_EQ(next("current_layer=3"),
            R"({"count":1,"current_layer":3,"model_id":"default-model","next_layer":4,"ok":true,"peers":["host-4"]})");
  EXPECT_EQ(next("current_layer=3&model_id="),
            R"({"count":1,"current_layer":3,"model_id":"","next_layer":4,"ok":true,"peers":["empty-model"]})");
  EXPECT_EQ(next("model_id=m2&current_layer=3"),
            R"({"count":1,"current_layer":3,"model_id":"m2","next_layer":4,"ok":true,"peers":["other-model"]})");
  // The layer after the last one is the last one again.
  EXPECT_EQ(next("current_layer=4294967295"),
            R"({"count":1,"current_layer":4294967295,"model_id":"default-model","next_layer":4294967295,"ok":true,)"
            R"("peers":["top"]})");
  EXPECT_EQ(next("current_layer=4294967294").find(R"("peers":["top"])") != std::string::npos, true);
}

TEST_F(LayersNextTest, LimitIsClampedAndCutsBeforeTheRanking) {
  for (int i = 0; i < 20; ++i) announce("host-" + std::string(1, static_cast<char>('a' + i)), 1, 1);
  struct Case {
    std::string limit;
    size_t count;
  };
  for (const Case& c : {Case{"", 3}, Case{"&limit=0", 1}, Case{"&limit=2", 2}, Case{"&limit=100", 16}}) {
    EXPECT_NE(next("current_layer=0" + c.limit).find(R"({"count":)" + std::to_string(c.count) + ","), std::string::npos)
        << c.limit;
  }

  // With a limit of 2 only the two smallest ids are ranked: host-b, lightly
  // loaded and reliable, before host-a; host-c would beat both but is cut.
  {
    auto registry = state_.node_registry->try_lock().value();
    registry->upsert(wire::NodeSummary{"host-a", "kovra", 64, 5000, 0, 0, true});
    registry->upsert(wire::NodeSummary{"host-b", "kovra", 0, 1, 0, 0, true});
    registry->upsert(wire::NodeSummary{"host-c", "kovra", 0, 0, 0, 0, true});
    auto reputation = state_.reputation->try_lock().value();
    reputation->update("host-b").success_count = 100;
    network::NodeReputation& c = reputation->update("host-c");
    c.success_count = 1000;
    c.identity_score = 1.0;
    c.hardware_capability_score = 1.0;
  }
  EXPECT_NE(next("current_layer=0&limit=2").find(R"("peers":["host-b","host-a"])"), std::string::npos);
}

// Which record shapes a host's rank: its own registry entry and reputation
// record, looked up by exact text among many others; a host with neither
// is ranked on the defaults, and equal scores go by peer id bytes.
TEST_F(LayersNextTest, RanksOnTheHostsOwnRecordsAndBreaksTiesByPeerId) {
  // Scores: reg-only 0.88 (idle, no latency), rep-only 0.4189 (every
  // outcome failed), the three without records 0.6939 each.
  for (const std::string host : {"tie-a", "rep-only", "tie-B", "neither", "reg-only"}) announce(host, 6, 6);
  announce("tie-a", 6, 9);  // a second range from the same first layer: still one peer
  announce("tie-a", 6, 12);
  announce("elsewhere", 7, 7);
  announce("other-model", 6, 6, "m2");
  {
    auto registry = state_.node_registry->try_lock().value();
    auto reputation = state_.reputation->try_lock().value();
    // Records of nodes that are not hosts here, and of other spellings.
    for (int i = 0; i < 300; ++i) {
      registry->upsert(wire::NodeSummary{"node-" + std::to_string(i), "kovra", 64, 9000, 0, 0, true});
      reputation->update("node-" + std::to_string(i)).failure_count = 5;
    }
    registry->upsert(wire::NodeSummary{"Neither", "kovra", 0, 0, 0, 0, true});
    reputation->update("tie-A").failure_count = 5;
    registry->upsert(wire::NodeSummary{"reg-only", "kovra", 0, 0, 0, 0, true});
    reputation->update("rep-only").failure_count = 10;
  }
  EXPECT_EQ(next("current_layer=5&limit=16"),
            R"({"count":5,"current_layer":5,"model_id":"default-model","next_layer":6,"ok":true,)"
            R"("peers":["reg-only","neither","tie-B","tie-a","rep-only"]})");
  // The cut to the smallest ids comes first: "neither" and "reg-only" only.
  EXPECT_EQ(next("current_layer=5&limit=2").find(R"("peers":["reg-only","neither"])") != std::string::npos, true);
  EXPECT_EQ(next("current_layer=5&limit=1&model_id=m2").find(R"("peers":["other-model"])") != std::string::npos,
            true);
}

TEST_F(LayersNextTest, ExpiredAnnouncementsArePrunedForEveryReader) {
  announce("stale", 1, 1, "default-model", 0);
  announce("fresh", 1, 1);
  EXPECT_EQ(state_.layer_hosts->try_lock().value()->size(), 2u);
  EXPECT_NE(next("current_layer=0").find(R"("peers":["fresh"])"), std::string::npos);
  EXPECT_EQ(state_.layer_hosts->try_lock().value()->size(), 1u);
}

// A save of the reputation store renders it a slice at a time on the
// thread that holds the lock, and waits for a blocking thread only to
// write the file, the lock released. Once a save held the lock while its
// render waited for a blocking thread, so with every blocking thread busy
// (chat turns, file writes) each request that reads a host's record waited
// with it. Here every blocking thread is held until the request has been
// answered; it must be answered meanwhile, with the host's record read.
TEST_F(LayersNextTest, AnsweredWhileASaveWaitsForABlockingThread) {
  announce("host-a", 1, 1);
  announce("host-b", 1, 1);
  {
    auto reputation = state_.reputation->try_lock().value();
    for (int i = 0; i < 20000; ++i) reputation->update("node-" + std::to_string(i)).failure_count = 1;
    // host-b's record ranks it ahead of host-a, which has none.
    network::NodeReputation& b = reputation->update("host-b");
    b.success_count = 1000;
    b.identity_score = 1.0;
    b.hardware_capability_score = 1.0;
  }
  const uint16_t server = port();

  boost::asio::io_context io;
  auto busy = boost::asio::make_work_guard(io);
  std::thread runner([&io] { io.run(); });
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::atomic<int> holding{0};
  const auto release = [&] {
    {
      std::lock_guard lk(mu);
      released = true;
    }
    cv.notify_all();
  };
  // More jobs than the pool has threads: the rest queue behind them.
  for (int i = 0; i < 64; ++i) {
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          auto hold = [&] {
            ++holding;
            std::unique_lock lk(mu);
            cv.wait(lk, [&] { return released; });
          };
          co_await runtime::blocking_pool().run(std::move(hold));
        },
        boost::asio::detached);
  }
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (holding.load() == 0 && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
  ASSERT_GT(holding.load(), 0);

  state_.reputation_saves->changed(io.get_executor());
  while (!state_.reputation_saves->last_start() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::yield();
  }
  auto reply = std::async(std::launch::async, [&] { return fetch(server, verb::get, "/layers/next?current_layer=0"); });
  const bool answered = reply.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  EXPECT_EQ(state_.reputation_file->writes(), 0u) << "the file is written only once a blocking thread is free";
  release();
  EXPECT_TRUE(answered) << "the request waited for the save's blocking thread";
  const auto got = reply.get();
  EXPECT_EQ(got.result(), status::ok);
  EXPECT_NE(got.body().find(R"("peers":["host-b","host-a"])"), std::string::npos) << got.body();

  // The save goes on once the threads are free, and writes every record.
  while (state_.reputation_file->writes() == 0 && std::chrono::steady_clock::now() < give_up + std::chrono::seconds(30)) {
    std::this_thread::yield();
  }
  EXPECT_EQ(state_.reputation_file->writes(), 1u);
  runtime::blocking_pool().wait_idle();
  busy.reset();
  runner.join();
  EXPECT_EQ(network::load_node_reputations(state_.reputation_file->path()).size(), 20001u);
}

TEST_F(LayersNextTest, MalformedQueriesAreRefused) {
  for (const std::string q : {"", "current_layer=-1", "current_layer=4294967296", "current_layer=1&current_layer=2",
                              "current_layer=1&limit=x"}) {
    EXPECT_EQ(fetch(port(), verb::get, "/layers/next?" + q).result(), status::bad_request) << q;
  }
}

}  // namespace layers_next_route_test
}  // namespace kovra::api
