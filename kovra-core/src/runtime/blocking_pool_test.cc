#include "runtime/blocking_pool.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace kovra::runtime {
namespace blocking_pool_test {

void rethrow_task_error(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
}

TEST(BlockingPool, RunsOffTheCallerThreadAndResumesOnIt) {
  asio::io_context ctx;
  BlockingPool pool(2);
  std::thread::id io_thread = std::this_thread::get_id(), worker, resumed;
  std::optional<Result<int>> got;
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    got = co_await pool.run([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));  // run() must not return meanwhile
      worker = std::this_thread::get_id();
      return 42;
    });
    resumed = std::this_thread::get_id();
  }, rethrow_task_error);
  ctx.run();
  ASSERT_TRUE(got && got->ok());
  EXPECT_EQ(got->value(), 42);
  EXPECT_NE(worker, io_thread);
  EXPECT_EQ(resumed, io_thread);
}

// A context stopped while a coroutine waits on the pool must stay alive
// until the job has posted its result; wait_idle() says when.
TEST(BlockingPool, WaitIdleCoversAJobWhoseContextWasStopped) {
  BlockingPool pool(1);
  std::atomic<bool> release{false}, entered{false};
  {
    auto ctx = std::make_unique<asio::io_context>();
    asio::co_spawn(*ctx, [&]() -> asio::awaitable<void> {
      auto job = [&] {
        entered = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return 1;
      };
      (void)co_await pool.run(std::move(job));
    }, asio::detached);
    std::thread runner([&] { ctx->run(); });
    while (!entered) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ctx->stop();
    runner.join();
    release = true;
    pool.wait_idle();
  }  // the context goes only now; before wait_idle() the job's post could reach a freed context
  pool.wait_idle();  // idle again: returns at once
}

TEST(BlockingPool, ErrorsComeBackAsValues) {
  asio::io_context ctx;
  BlockingPool pool(1);
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    Status done = co_await pool.run([] {});
    EXPECT_TRUE(done.ok());
    Result<int> own = co_await pool.run([]() -> Result<int> { return Error("disk full"); });
    EXPECT_EQ(own.error().message(), "disk full");
    Status thrown = co_await pool.run([] { throw std::runtime_error("boom"); });
    EXPECT_EQ(thrown.error().message(), "blocking task failed: boom");
  }, rethrow_task_error);
  ctx.run();
}

TEST(BlockingPool, SharedPoolServesManyCallersAtOnce) {
  asio::io_context ctx;
  std::atomic<int> done{0};
  for (int i = 0; i < 32; ++i) {
    asio::co_spawn(ctx, [&, i]() -> asio::awaitable<void> {
      Result<int> r = co_await blocking_pool().run([i] { return i * 2; });
      EXPECT_EQ(r.value(), i * 2);
      ++done;
    }, rethrow_task_error);
  }
  std::thread other([&] { ctx.run(); });
  ctx.run();
  other.join();
  EXPECT_EQ(done.load(), 32);
}

}  // namespace blocking_pool_test
}  // namespace kovra::runtime

namespace kovra::runtime {
namespace blocking_pool_test {

TEST(BlockingPool, OwningCapturesAreDestroyedOnce) {
  asio::io_context ctx;
  BlockingPool pool(1);
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    std::vector<std::string> owned(50, std::string(100, 'x'));
    // The job is named: GCC 12 mishandles a lambda temporary that owns
    // moved-in state inside a co_await expression.
    auto job = [v = std::move(owned)] { return v.size(); };
    Result<std::size_t> n = co_await pool.run(std::move(job));
    EXPECT_EQ(n.value(), 50u);
  }, rethrow_task_error);
  ctx.run();
}

}  // namespace blocking_pool_test
}  // namespace kovra::runtime
