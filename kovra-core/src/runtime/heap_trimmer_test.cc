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
// The spacing is long enough that, however slow the machine, the threads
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
