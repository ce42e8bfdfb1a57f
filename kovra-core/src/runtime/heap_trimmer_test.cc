#include "runtime/heap_trimmer.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kovra::runtime {
namespace heap_trimmer_test {

using std::chrono::milliseconds;

template <class Condition>
bool wait_until(Condition done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

// Requests from many threads at once (the end of a burst seen by every
// connection) join one trim; a request after it gets a trim of its own.
// The quiet is long enough that, however slow the machine, the threads
// have all asked before the first trim is due.
TEST(HeapTrimmer, RequestsMadeWhileATrimIsDueJoinIt) {
  HeapTrimmer trimmer(std::chrono::seconds(2));
  std::vector<std::thread> askers;
  for (int i = 0; i < 8; ++i) {
    askers.emplace_back([&] {
      for (int j = 0; j < 100; ++j) trimmer.request();
    });
  }
  for (auto& t : askers) t.join();
  ASSERT_TRUE(wait_until([&] { return trimmer.trims() >= 1; }));
  EXPECT_EQ(trimmer.trims(), 1u);
  trimmer.request();
  ASSERT_TRUE(wait_until([&] { return trimmer.trims() >= 2; }));
  EXPECT_EQ(trimmer.trims(), 2u);
}

// A flood that keeps freeing memory asks again and again: the trim waits
// until it eases, so no thread of the busy node is held up by one while
// it lasts. The quiet is long enough that, however slow the machine, the
// requests come closer together than it.
TEST(HeapTrimmer, RequestsThatKeepComingPutTheTrimOffUntilTheyStop) {
  HeapTrimmer trimmer(std::chrono::seconds(3));
  const auto asking_until = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  while (std::chrono::steady_clock::now() < asking_until) {
    trimmer.request();
    std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_EQ(trimmer.trims(), 0u);
  EXPECT_EQ(trimmer.requested(), 1u);
  ASSERT_TRUE(wait_until([&] { return trimmer.trims() >= 1; }));
  EXPECT_EQ(trimmer.trims(), 1u);
}

// Once a burst's trim is done, what the burst left is still being freed:
// one more trim follows when the settle time has passed, though nothing
// asked for it, and a request meanwhile is served at its own pace.
TEST(HeapTrimmer, ARequestedTrimIsFollowedByOneMoreOnceThingsSettle) {
  const auto settle = std::chrono::seconds(1);
  HeapTrimmer trimmer(milliseconds(10), settle);
  const auto asked = std::chrono::steady_clock::now();
  trimmer.request();
  ASSERT_TRUE(wait_until([&] { return trimmer.trims() >= 2; }));
  EXPECT_GE(std::chrono::steady_clock::now() - asked, settle);
  EXPECT_EQ(trimmer.requested(), 1u);

  HeapTrimmer slow(milliseconds(10), std::chrono::hours(1));
  slow.request();
  ASSERT_TRUE(wait_until([&] { return slow.trims() >= 1; }));
  slow.request();
  ASSERT_TRUE(wait_until([&] { return slow.trims() >= 2; }));
  EXPECT_EQ(slow.requested(), 2u);
}

// A trimmer destroyed with a trim due (the process stopping) neither waits
// for it nor runs it.
TEST(HeapTrimmer, DestroyedWithATrimDueReturnsAtOnce) {
  const auto t0 = std::chrono::steady_clock::now();
  {
    HeapTrimmer trimmer(std::chrono::hours(1));
    trimmer.request();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
}

}  // namespace heap_trimmer_test
}  // namespace kovra::runtime
