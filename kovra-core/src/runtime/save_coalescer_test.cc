#include "runtime/save_coalescer.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace kovra::runtime {
namespace {

void rethrow(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
}

// A value that tasks change, and the copy of it a save last "wrote".
struct Saved {
  std::mutex mu;
  uint64_t generation = 0;  // of the value
  uint64_t on_disk = 0;     // generation of the newest written copy
  std::atomic<int> running{0};
  std::atomic<int> overlap{0};
};

// Many tasks on four threads change the value and ask for a save. Each must
// find its change written when it returns; saves never overlap; and the
// saves are far fewer than the changes, since each covers all changes made
// before it started.
TEST(SaveCoalescer, EachCallerReturnsAfterASaveThatHoldsItsChange) {
  asio::io_context ctx;
  SaveCoalescer saves;
  Saved value;
  constexpr int kTasks = 200;
  std::atomic<int> missed{0};
  for (int t = 0; t < kTasks; ++t) {
    asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
      uint64_t mine = 0;
      {
        std::lock_guard lock(value.mu);
        mine = ++value.generation;
      }
      // Named: GCC 12 destroys a capturing lambda temporary of a co_await
      // expression twice.
      SaveCoalescer::SaveFn save = [&]() -> asio::awaitable<uint64_t> {
        if (value.running.fetch_add(1) != 0) ++value.overlap;
        uint64_t copy = 0;
        {
          std::lock_guard lock(value.mu);
          copy = value.generation;
        }
        // The write takes a while, off the thread, like a file write.
        asio::steady_timer slow(ctx, std::chrono::milliseconds(5));
        co_await slow.async_wait(asio::use_awaitable);
        {
          std::lock_guard lock(value.mu);
          value.on_disk = std::max(value.on_disk, copy);
        }
        value.running.fetch_sub(1);
        co_return copy;
      };
      co_await saves.save_through(mine, std::move(save));
      std::lock_guard lock(value.mu);
      if (value.on_disk < mine) ++missed;
    }, rethrow);
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { ctx.run(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(missed.load(), 0);
  EXPECT_EQ(value.overlap.load(), 0);
  EXPECT_GE(saves.saves(), 1u);
  EXPECT_LE(saves.saves(), 10u) << "a burst of changes is written a few times, not once each";
  EXPECT_EQ(saves.covered(), static_cast<uint64_t>(kTasks));
}

// A change made while a save runs is not in that save's copy: its caller
// waits for the next save, which is then written once for all such callers.
TEST(SaveCoalescer, AChangeDuringASaveGetsTheNextSave) {
  asio::io_context ctx;
  SaveCoalescer saves;
  uint64_t generation = 1;
  std::vector<uint64_t> written;
  asio::steady_timer gate(ctx, asio::steady_timer::time_point::max());
  bool first_started = false;
  SaveCoalescer::SaveFn save = [&]() -> asio::awaitable<uint64_t> {
    const uint64_t copy = generation;
    if (!first_started) {
      first_started = true;
      co_await gate.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    written.push_back(copy);
    co_return copy;
  };
  bool first_done = false;
  int later_done = 0;
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    co_await saves.save_through(1, save);
    first_done = true;
  }, rethrow);
  ctx.poll();
  ASSERT_TRUE(first_started);
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
      const uint64_t mine = ++generation;
      co_await saves.save_through(mine, save);
      EXPECT_GE(written.back(), mine);
      ++later_done;
    }, rethrow);
  }
  ctx.poll();
  EXPECT_FALSE(first_done);
  EXPECT_EQ(later_done, 0) << "the running save started before their changes";
  gate.cancel();
  ctx.run();
  EXPECT_TRUE(first_done);
  EXPECT_EQ(later_done, 3);
  EXPECT_EQ(written, (std::vector<uint64_t>{1, 4}));
  // Nothing new: no save at all.
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> { co_await saves.save_through(4, save); }, rethrow);
  ctx.restart();
  ctx.run();
  EXPECT_EQ(saves.saves(), 2u);
}

}  // namespace
}  // namespace kovra::runtime
