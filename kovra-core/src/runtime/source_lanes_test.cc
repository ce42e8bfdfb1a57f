#include "runtime/source_lanes.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace kovra::runtime {
namespace source_lanes_test {

TEST(SourceLanes, SourcesShareThePoolByTheTimeTheirWorkTakes) {
  struct Piece {
    std::string source;
    uint64_t cost;  // on the lanes' clock, which only the pieces move
  };
  struct Case {
    const char* what;
    std::vector<Piece> handed;  // in the order their work was handed over
    std::vector<std::string> ran;
  };
  const std::vector<Case> cases = {
      {"a newcomer runs after one piece of the busy source",
       {{"a", 1}, {"a", 1}, {"a", 1}, {"a", 1}, {"b", 1}},
       {"a", "b", "a", "a", "a"}},
      {"three sources alternate", {{"a", 1}, {"a", 1}, {"b", 1}, {"b", 1}, {"c", 1}}, {"a", "b", "c", "a", "b"}},
      {"a source whose pieces take longer waits while the others catch up",
       {{"a", 5}, {"a", 5}, {"b", 1}, {"b", 1}, {"b", 1}, {"b", 1}, {"b", 1}, {"b", 1}},
       {"a", "b", "b", "b", "b", "b", "a", "b"}},
      {"one source alone keeps its order", {{"a", 1}, {"a", 1}}, {"a", "a"}},
  };
  for (const Case& c : cases) {
    asio::io_context ctx;
    uint64_t now = 0;
    auto lanes = SourceLanes::make(ctx.get_executor(), 1, [&now] { return now; });
    std::vector<std::string> ran;
    std::vector<int> order_in_a;
    int handed_to_a = 0;
    for (const Piece& piece : c.handed) {
      const int nth = piece.source == "a" ? handed_to_a++ : -1;
      asio::post(lanes->lane(piece.source), [&, piece, nth] {
        ran.push_back(piece.source);
        now += piece.cost;
        if (nth >= 0) order_in_a.push_back(nth);
      });
    }
    ctx.run();
    EXPECT_EQ(ran, c.ran) << c.what;
    for (size_t i = 0; i < order_in_a.size(); ++i) EXPECT_EQ(order_in_a[i], static_cast<int>(i)) << c.what;
  }
}

TEST(SourceLanes, ASourceBackFromAPauseGoesBeforeSourcesThatKeptRunning) {
  asio::io_context ctx;
  uint64_t now = 0;
  auto lanes = SourceLanes::make(ctx.get_executor(), 1, [&now] { return now; });
  std::vector<std::string> ran;
  const std::vector<SourceLanes::Executor> open = {lanes->lane("q"), lanes->lane("a"), lanes->lane("b")};
  // "q" ran once, then went quiet while "a" and "b" kept running past what
  // it had; its next piece comes in the middle of theirs.
  std::function<void(std::string, int)> run_on;
  run_on = [&](std::string source, int more) {
    asio::post(lanes->lane(source), [&, source, more] {
      ran.push_back(source);
      now += source == "q" ? 3 : 2;
      if (source == "a" && ran.size() == 10) run_on("q", 0);
      if (more > 0) run_on(source, more - 1);
    });
  };
  run_on("q", 0);
  run_on("a", 7);
  run_on("b", 7);
  ctx.run();
  const std::vector<std::string> expected = {"q", "a", "b", "a", "b", "a", "b", "a", "b", "a",
                                             "q", "b", "a", "b", "a", "b", "a", "b"};
  EXPECT_EQ(ran, expected);
}

TEST(SourceLanes, ALaneRunningALongTaskLeavesTheNextRunnerToAnotherLane) {
  asio::thread_pool pool(2);
  auto lanes = SourceLanes::make(pool.get_executor(), 2);
  // A lane lives while anything holds its executor, as a connection does.
  const std::vector<SourceLanes::Executor> open = {lanes->lane("a"), lanes->lane("b"), lanes->lane("x")};
  auto run_one = [&](const std::string& source, std::chrono::milliseconds cost) {
    std::promise<void> done;
    asio::post(lanes->lane(source), [&] {
      std::this_thread::sleep_for(cost);
      done.set_value();
    });
    done.get_future().wait();
  };
  // Tasks of "a" take 40 ms, of "b" 60: "b" has run more, but less than
  // "a" will have once a task of "a" is running.
  run_one("a", std::chrono::milliseconds(40));
  run_one("b", std::chrono::milliseconds(60));
  // Both runners busy: a task of "a" and one of "x", each held until let go.
  std::promise<void> let_a_go, let_x_go;
  std::shared_future<void> a_free = let_a_go.get_future().share(), x_free = let_x_go.get_future().share();
  std::atomic<int> started{0};
  std::mutex m;
  std::vector<std::string> ran;
  auto note = [&](std::string name) {
    std::lock_guard lk(m);
    ran.push_back(std::move(name));
  };
  asio::post(lanes->lane("a"), [&, a_free] {
    ++started;
    a_free.wait();
  });
  asio::post(lanes->lane("x"), [&, x_free] {
    ++started;
    x_free.wait();
  });
  while (started.load() < 2) std::this_thread::yield();
  asio::post(lanes->lane("a"), [&] { note("a"); });
  asio::post(lanes->lane("b"), [&] { note("b"); });
  // The runner that comes free takes b's: a's running task already counts
  // against "a" at what its tasks take.
  let_x_go.set_value();
  while ([&] {
    std::lock_guard lk(m);
    return ran.empty();
  }()) {
    std::this_thread::yield();
  }
  let_a_go.set_value();
  pool.join();
  ASSERT_EQ(ran.size(), 2u);
  EXPECT_EQ(ran[0], "b");
}

TEST(SourceLanes, StrandsCoroutinesAndTimersRunOnALane) {
  asio::io_context ctx;
  auto lanes = SourceLanes::make(ctx.get_executor(), 1);
  auto strand = asio::make_strand(lanes->lane("a"));
  bool woke = false;
  asio::co_spawn(
      asio::any_io_executor(strand),
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
        co_await timer.async_wait(asio::use_awaitable);
        woke = true;
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  ctx.run();
  EXPECT_TRUE(woke);
}

}  // namespace source_lanes_test
}  // namespace kovra::runtime
