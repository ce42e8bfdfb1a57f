// The crypto thread beside a real event loop: jobs of several callers run
// in the order given, whether the thread is awake or has gone to sleep in
// between, and each caller resumes on its own loop. Tearing the loop down
// finishes the job running and drops the queued ones unrun.
#include "p2p/noise/crypto_thread.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kovra::p2p::noise {
namespace crypto_thread_test {

TEST(CryptoThread, JobsRunInOrderAwakeOrAfterSleepAndResumeOnTheLoop) {
  asio::io_context io;
  const auto loop = std::this_thread::get_id();
  constexpr int kCallers = 3;
  constexpr int kJobs = 40;
  std::mutex mu;
  std::vector<std::vector<int>> ran(kCallers);
  bool off_loop = true;
  bool on_loop_after = true;
  int finished = 0;
  for (int c = 0; c < kCallers; ++c) {
    asio::co_spawn(io, [&, c]() -> asio::awaitable<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      for (int j = 0; j < kJobs; ++j) {
        co_await CryptoThread::of(io.get_executor()).run([&, c, j] {
          std::lock_guard lock(mu);
          if (std::this_thread::get_id() == loop) off_loop = false;
          ran[c].push_back(j);
        });
        if (std::this_thread::get_id() != loop) on_loop_after = false;
        // Now and then a pause long enough for the thread to fall asleep.
        if (j % 7 == c) {
          timer.expires_after(std::chrono::milliseconds(2));
          co_await timer.async_wait(asio::use_awaitable);
        }
      }
      ++finished;
    }, asio::detached);
  }
  io.run_for(std::chrono::seconds(20));
  EXPECT_EQ(finished, kCallers);
  EXPECT_TRUE(off_loop);
  EXPECT_TRUE(on_loop_after);
  for (int c = 0; c < kCallers; ++c) {
    std::vector<int> want(kJobs);
    for (int j = 0; j < kJobs; ++j) want[j] = j;
    EXPECT_EQ(ran[c], want) << "caller " << c;
  }
}

TEST(CryptoThread, TeardownFinishesTheRunningJobAndDropsTheQueued) {
  std::atomic<bool> first_started{false}, first_done{false}, second_ran{false};
  bool resumed = false;
  int frames_gone = 0;
  struct Gone {
    int* count;
    ~Gone() { ++*count; }
  };
  {
    asio::io_context io;
    auto ex = io.get_executor();
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      Gone g{&frames_gone};
      co_await CryptoThread::of(ex).run([&] {
        first_started = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        first_done = true;
      });
      resumed = true;
    }, asio::detached);
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      Gone g{&frames_gone};
      co_await CryptoThread::of(ex).run([&] { second_ran = true; });
      resumed = true;
    }, asio::detached);
    // Both jobs handed over, the first one running: tear down now.
    io.poll();
    io.poll();
    while (!first_started) std::this_thread::yield();
  }
  EXPECT_TRUE(first_done);
  EXPECT_FALSE(second_ran);
  EXPECT_FALSE(resumed);
  EXPECT_EQ(frames_gone, 2);
}

}  // namespace crypto_thread_test
}  // namespace kovra::p2p::noise
