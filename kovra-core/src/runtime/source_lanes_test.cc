#include "runtime/source_lanes.h"

#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace kovra::runtime {
namespace source_lanes_test {

TEST(SourceLanes, EachSourceWithWorkWaitingRunsOnePieceInTurn) {
  struct Case {
    const char* what;
    std::vector<std::string> handed;  // sources, in the order their work was handed over
    std::vector<std::string> ran;
  };
  const std::vector<Case> cases = {
      {"a newcomer runs after one piece of the busy source", {"a", "a", "a", "a", "b"}, {"a", "b", "a", "a", "a"}},
      {"three sources alternate", {"a", "a", "b", "b", "c"}, {"a", "b", "c", "a", "b"}},
      {"one source alone keeps its order", {"a", "a"}, {"a", "a"}},
  };
  for (const Case& c : cases) {
    asio::io_context ctx;
    auto lanes = SourceLanes::make(ctx.get_executor());
    std::vector<std::string> ran;
    std::vector<int> order_in_a;
    int handed_to_a = 0;
    for (const std::string& source : c.handed) {
      const int nth = source == "a" ? handed_to_a++ : -1;
      asio::post(lanes->lane(source), [&ran, &order_in_a, source, nth] {
        ran.push_back(source);
        if (nth >= 0) order_in_a.push_back(nth);
      });
    }
    ctx.run();
    EXPECT_EQ(ran, c.ran) << c.what;
    for (size_t i = 0; i < order_in_a.size(); ++i) EXPECT_EQ(order_in_a[i], static_cast<int>(i)) << c.what;
  }
}

TEST(SourceLanes, StrandsCoroutinesAndTimersRunOnALane) {
  asio::io_context ctx;
  auto lanes = SourceLanes::make(ctx.get_executor());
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
