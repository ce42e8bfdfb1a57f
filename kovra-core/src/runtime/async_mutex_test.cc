/*
 * Exercises the guarded value on single-threaded and multi-threaded contexts: exclusion, order of
 * service, changes left with the holder, and moving guards. Tasks are spawned first and make
 * progress only when the test polls or runs the context, which lets a test fix who holds the lock
 * and who waits before it checks anything.
 */
#include "runtime/async_mutex.h"

#include <atomic>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace kovra::runtime {
namespace async_mutex_test {

// Completion handler for the spawned tasks: an exception that escapes a task comes out of the
// run() or poll() call that executes it, rather than being lost.
void rethrow(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
}

// run() returns once the context has no work left, so the tasks must be spawned before this is
// called.
void run_threads(asio::io_context& ctx, int n) {
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) threads.emplace_back([&] { ctx.run(); });
  for (auto& t : threads) t.join();
}

// value is a plain long, so its total depends on the lock; the atomics measure how many tasks are
// inside at once and stay well defined even if exclusion fails.
struct Counter {
  long value = 0;
  std::atomic<int> inside{0};
  std::atomic<int> max_inside{0};
};

TEST(AsyncMutex, ExcludesAcrossThreadsEvenWhenHeldAcrossSuspension) {
  asio::io_context ctx;
  AsyncMutex<Counter> counter;
  constexpr int kTasks = 64, kRounds = 20;
  for (int t = 0; t < kTasks; ++t) {
    asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
      for (int r = 0; r < kRounds; ++r) {
        auto g = co_await counter.lock();
        int now = ++g->inside;
        int seen = g->max_inside.load();
        // Raises max_inside to now if it is lower; a failed exchange reloads seen, and the loop
        // ends when another task has already stored as much.
        while (now > seen && !g->max_inside.compare_exchange_weak(seen, now)) {}
        // The read and the write lie on either side of the suspension. If a second task got in
        // between, one increment would be lost and the total would fall short of 64 * 20 = 1280.
        long before = g->value;
        co_await asio::post(ctx, asio::use_awaitable);  // suspend while holding it
        g->value = before + 1;
        --g->inside;
      }
    }, rethrow);
  }
  run_threads(ctx, 4);
  auto g = counter.try_lock();
  ASSERT_TRUE(g);
  EXPECT_EQ((*g)->value, kTasks * kRounds);
  EXPECT_EQ((*g)->max_inside.load(), 1);
}

TEST(AsyncMutex, WaitersAreServedInArrivalOrderAndNobodyBargesIn) {
  asio::io_context ctx;
  AsyncMutex<std::vector<int>> order;
  std::optional<AsyncMutex<std::vector<int>>::Guard> held = order.try_lock();
  ASSERT_TRUE(held);
  for (int i = 0; i < 5; ++i) {
    asio::co_spawn(ctx, [&, i]() -> asio::awaitable<void> {
      auto g = co_await order.lock();
      g->push_back(i);
    }, rethrow);
  }
  // poll() runs what is ready without blocking, so the tasks start in spawn order and queue up as
  // 0 to 4.
  ctx.poll();  // all five are now parked
  EXPECT_FALSE(order.try_lock()) << "held";
  held->release();
  // The lock went straight to the first waiter: a newcomer cannot take it.
  EXPECT_FALSE(order.try_lock());
  ctx.run();
  auto g = order.try_lock();
  ASSERT_TRUE(g);
  EXPECT_EQ(**g, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(AsyncMutex, AChangeAppliedWhileHeldIsDoneBeforeAnyoneTakesTheLockNext) {
  asio::io_context ctx;
  AsyncMutex<std::vector<int>> value;
  value.apply([](std::vector<int>& v) { v.push_back(1); });  // free: done at once
  // The temporary guard is gone when the comparison ends, so the lock is free again for the
  // try_lock() below.
  ASSERT_EQ(**value.try_lock(), (std::vector<int>{1}));

  std::optional<AsyncMutex<std::vector<int>>::Guard> held = value.try_lock();
  ASSERT_TRUE(held);
  std::vector<int> seen;
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    auto g = co_await value.lock();
    seen = *g;
    g->push_back(4);
  }, rethrow);
  ctx.poll();  // the task waits for the lock
  value.apply([](std::vector<int>& v) { v.push_back(2); });
  value.apply([](std::vector<int>& v) { v.push_back(3); });
  EXPECT_EQ(held->operator*().size(), 1u) << "left with the holder, not done yet";
  held->release();
  ctx.run();
  // Done by the holder as it let go, in order, before the waiter's turn.
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(**value.try_lock(), (std::vector<int>{1, 2, 3, 4}));
}

TEST(AsyncMutex, ChangesAppliedFromManyThreadsAreEachDoneOnce) {
  asio::io_context ctx;
  AsyncMutex<Counter> counter;
  constexpr int kTasks = 32, kRounds = 200;
  for (int t = 0; t < kTasks; ++t) {
    asio::co_spawn(ctx, [&, t]() -> asio::awaitable<void> {
      for (int r = 0; r < kRounds; ++r) {
        // Each task alternates between the two ways of changing the value, and neighbouring tasks
        // start on opposite ones, so changes are applied both to a free lock and to a held one.
        if ((t + r) % 2 == 0) {
          counter.apply([](Counter& c) { ++c.value; });
        } else {
          auto g = co_await counter.lock();
          co_await asio::post(ctx, asio::use_awaitable);  // held across a suspension
          ++g->value;
        }
      }
    }, rethrow);
  }
  run_threads(ctx, 4);
  auto g = counter.try_lock();
  ASSERT_TRUE(g);
  // 32 * 200 = 6400: a change dropped or run twice would show here.
  EXPECT_EQ((*g)->value, kTasks * kRounds);
}

TEST(AsyncMutex, GuardMovesBetweenTasksAndReleasesOnce) {
  asio::io_context ctx;
  AsyncMutex<int> value(7);
  // Lives outside the coroutines, so the lock stays held after the first task has ended.
  std::optional<AsyncMutex<int>::Guard> parked;
  bool second_ran = false;
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    parked.emplace(co_await value.lock());
  }, rethrow);
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    auto g = co_await value.lock();
    EXPECT_EQ(*g, 8);
    second_ran = true;
  }, rethrow);
  ctx.poll();
  ASSERT_TRUE(parked);
  EXPECT_FALSE(second_ran);
  AsyncMutex<int>::Guard moved = std::move(*parked);
  parked.reset();  // the moved-from guard releases nothing
  EXPECT_FALSE(second_ran);
  *moved = 8;
  moved.release();
  // The guard is already empty, so this does nothing. A second unlock would give away the lock
  // that has just passed to the second task.
  moved.release();
  ctx.run();
  EXPECT_TRUE(second_ran);
}

TEST(AsyncMutex, WaitingKeepsTheContextRunningUntilTheHolderReleases) {
  asio::io_context ctx;
  AsyncMutex<int> value(0);
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    auto g = co_await value.lock();
    asio::steady_timer t(ctx, std::chrono::milliseconds(30));
    co_await t.async_wait(asio::use_awaitable);
    *g = 1;
  }, rethrow);
  // Stays -1 if run() returns before the second task has had its turn.
  int seen = -1;
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    auto g = co_await value.lock();
    seen = *g;
  }, rethrow);
  ctx.run();
  EXPECT_EQ(seen, 1);
}

}  // namespace async_mutex_test
}  // namespace kovra::runtime
