// The write-behind saves on one io_context driven by poll() and run(), so
// what runs when is the test's choice and nothing sleeps. A context that
// ran out of work stops, hence restart() before each turn.

#include "runtime/write_behind.h"

#include <chrono>
#include <memory>
#include <stdexcept>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace kovra::runtime {
namespace write_behind_test {

using namespace std::chrono_literals;

void rethrow_writer_error(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
}

// A counted value and the copies its saves wrote, in order.
struct Value {
  uint64_t generation = 0;
  std::vector<uint64_t> written;
  std::vector<std::chrono::steady_clock::time_point> started;

  WriteBehind::SaveFn save() {
    return [this]() -> asio::awaitable<void> {
      started.push_back(std::chrono::steady_clock::now());
      written.push_back(generation);
      co_return;
    };
  }
};

void change(Value& v, WriteBehind& saves, asio::io_context& ctx, int times = 1) {
  for (int i = 0; i < times; ++i) {
    ++v.generation;
    saves.changed(ctx.get_executor());
  }
}

// Runs what is ready now.
void poll(asio::io_context& ctx) {
  ctx.restart();
  ctx.poll();
}

void flush(WriteBehind& saves, asio::io_context& ctx) {
  asio::co_spawn(ctx, saves.flush(), rethrow_writer_error);
  poll(ctx);
}

// The first change is written at once; a burst inside the gap waits for
// it and then costs one save in all, which flush can bring forward.
TEST(WriteBehind, ABurstWithinTheGapIsOneSaveAndFlushWritesItAtOnce) {
  asio::io_context ctx;
  Value v;
  auto saves = WriteBehind::create(v.save(), 1h);
  change(v, *saves, ctx);
  poll(ctx);
  EXPECT_EQ(v.written, (std::vector<uint64_t>{1}));
  change(v, *saves, ctx, 500);
  poll(ctx);
  EXPECT_EQ(v.written.size(), 1u) << "the gap has not passed";
  flush(*saves, ctx);
  EXPECT_EQ(v.written, (std::vector<uint64_t>{1, 501}));
  flush(*saves, ctx);
  EXPECT_EQ(saves->saves(), 2u) << "nothing unwritten, nothing saved";
}

// Without a flush the waiting changes are written once the gap is over,
// and then the background task ends (run() returns).
TEST(WriteBehind, WaitingChangesAreWrittenWhenTheGapIsOver) {
  asio::io_context ctx;
  Value v;
  constexpr auto kGap = 30ms;
  auto saves = WriteBehind::create(v.save(), kGap);
  // The gap runs from the moment the first save starts, which is after
  // this and before that save's own clock reading.
  const auto before_first = std::chrono::steady_clock::now();
  change(v, *saves, ctx);
  poll(ctx);
  change(v, *saves, ctx, 10);
  ctx.restart();
  ctx.run();
  ASSERT_EQ(v.written, (std::vector<uint64_t>{1, 11}));
  EXPECT_GE(v.started[1] - before_first, kGap);
}

// A change made while a save runs is not in that save's copy, so one more
// save follows for it (and for every change made meanwhile); a flush
// called then waits for the running save first.
TEST(WriteBehind, ChangesDuringARunningSaveGetOneMoreSave) {
  asio::io_context ctx;
  uint64_t generation = 1;
  std::vector<uint64_t> written;
  asio::steady_timer gate(ctx, asio::steady_timer::time_point::max());
  bool held = false;
  int running = 0;
  int overlapped = 0;
  auto saves = WriteBehind::create(
      [&]() -> asio::awaitable<void> {
        if (running++ != 0) ++overlapped;
        const uint64_t copy = generation;
        if (!held) {
          held = true;
          co_await gate.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        written.push_back(copy);
        --running;
      },
      0ms);
  saves->changed(ctx.get_executor());
  poll(ctx);
  ASSERT_TRUE(held);
  bool flushed = false;
  for (int i = 0; i < 3; ++i) {
    ++generation;
    saves->changed(ctx.get_executor());
  }
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    co_await saves->flush();
    flushed = true;
  }, rethrow_writer_error);
  poll(ctx);
  EXPECT_FALSE(flushed) << "the running save has not finished";
  gate.cancel();
  ctx.restart();
  ctx.run();
  EXPECT_TRUE(flushed);
  EXPECT_EQ(written, (std::vector<uint64_t>{1, 4}));
  EXPECT_EQ(overlapped, 0);
}

// A save that throws counts as done; the next change is saved as usual.
TEST(WriteBehind, AThrowingSaveDoesNotStopLaterSaves) {
  asio::io_context ctx;
  int calls = 0;
  auto saves = WriteBehind::create(
      [&]() -> asio::awaitable<void> {
        if (++calls == 1) throw std::runtime_error("disk gone");
        co_return;
      },
      0ms);
  saves->changed(ctx.get_executor());
  ctx.run();
  saves->changed(ctx.get_executor());
  ctx.restart();
  ctx.run();
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(saves->saves(), 2u);
}

// The gap after a save: the least gap for small writes, then as long as
// the bytes take at the rate, rounded up; no rate, no growth.
TEST(WritePace, TheGapGrowsWithTheBytesSoTheRateHolds) {
  constexpr uint64_t kMiB = 1024 * 1024;
  const WritePace node{5000ms, kMiB};
  struct Case {
    WritePace pace;
    uint64_t bytes;
    std::chrono::milliseconds gap;
  };
  const Case cases[] = {
      {node, 0, 5000ms},
      {node, 5 * kMiB, 5000ms},
      {node, 5 * kMiB + 1, 5001ms},
      {node, 20'800'000, 19837ms},  // a file of 65,536 records, 128-byte keys
      {node, 64 * kMiB, 64000ms},
      {WritePace{0ms, 1000}, 1, 1ms},
      {WritePace{0ms, 1000}, 1001, 1001ms},
      {WritePace{0ms, 3}, 1, 334ms},  // rounded up
      {WritePace{0ms, 3}, ~uint64_t{0}, std::chrono::milliseconds(int64_t{1} << 40)},
      {WritePace{250ms, 0}, 64 * kMiB, 250ms},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.pace.gap_after(c.bytes), c.gap) << c.bytes << " bytes at " << c.pace.bytes_per_second << " B/s";
    if (c.pace.bytes_per_second != 0 && c.bytes < (uint64_t{1} << 40)) {
      EXPECT_LE(c.bytes * 1000, c.pace.gap_after(c.bytes).count() * c.pace.bytes_per_second) << c.bytes;
    }
  }
}

// Under a stream of changes that never stops, each background save starts
// no earlier than the gap that the previous one's bytes earned, so a
// growing value is written less often; a flush still writes at once.
TEST(WriteBehind, APacedSaveWaitsTheGapItsBytesEarned) {
  asio::io_context ctx;
  const WritePace pace{5ms, 100'000};
  std::vector<uint64_t> bytes;
  std::vector<std::chrono::steady_clock::time_point> starts;
  std::shared_ptr<WriteBehind> saves;
  constexpr size_t kSaves = 5;
  saves = WriteBehind::create(
      [&]() -> asio::awaitable<uint64_t> {
        starts.push_back(saves->last_start().value());
        bytes.push_back(4000 * (bytes.size() + 1));  // 40 ms, 80 ms, ... at the rate
        // Another change already waits when this save ends, until enough.
        if (bytes.size() < kSaves) saves->changed(ctx.get_executor());
        co_return bytes.back();
      },
      pace);
  saves->changed(ctx.get_executor());
  ctx.run();  // returns once no change is left unsaved
  ASSERT_EQ(bytes.size(), kSaves);
  for (size_t k = 1; k < kSaves; ++k) {
    EXPECT_GE(starts[k] - starts[k - 1], pace.gap_after(bytes[k - 1])) << "save " << k;
  }
  EXPECT_EQ(saves->current_gap(), pace.gap_after(bytes.back()));

  saves->changed(ctx.get_executor());  // waits out the 200 ms gap...
  flush(*saves, ctx);                  // ...unless flushed
  EXPECT_EQ(bytes.size(), kSaves + 1);
}

// A change made on a caller's executor (a busy caller's lane, in the node)
// must not queue the save, or a lock handed to it, behind that caller's
// work: it runs where the saves live.
TEST(WriteBehind, ASaveRunsOnItsHomeNotWhereTheChangeWasMade) {
  asio::io_context caller, home;
  Value v;
  auto saves = WriteBehind::create(
      [save = v.save()]() -> asio::awaitable<uint64_t> {
        co_await save();
        co_return 0;
      },
      WritePace{}, home.get_executor());
  change(v, *saves, caller);
  poll(caller);
  EXPECT_TRUE(v.written.empty());
  poll(home);
  EXPECT_EQ(v.written, std::vector<uint64_t>{1});

  // Without a home, the change's executor runs it.
  Value w;
  auto unhomed = WriteBehind::create(w.save(), 0ms);
  change(w, *unhomed, caller);
  poll(caller);
  EXPECT_EQ(w.written, std::vector<uint64_t>{1});
}

}  // namespace write_behind_test
}  // namespace kovra::runtime
