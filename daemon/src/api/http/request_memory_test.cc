#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "api/http/body_budget.h"
#include "runtime/heap_trimmer.h"

namespace kovra::api::http {
namespace request_memory_test {

bool trimmed_past(const runtime::HeapTrimmer& trimmer, std::uint64_t before) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (trimmer.trims() <= before && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return trimmer.trims() > before;
}

// Large requests one after another never fall far from their peak, yet
// what they free fragments the heap between the blocks stores keep: once
// the threshold has been freed in all, a trim is asked for.
TEST(RequestMemory, ALongRunOfLargeRequestsOneAfterAnotherAsksForATrim) {
  constexpr std::size_t kMiB = 1024 * 1024;
  struct Case {
    std::size_t each;
    int requests;
    bool trims;
  };
  const Case cases[] = {
      {256 * 1024, 4, false},  // 1 MiB freed in all: below the threshold
      {256 * 1024, 16, true},  // 4 MiB
      {4 * 1024, 1200, true},  // small ones add up too
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.each) + " x " + std::to_string(c.requests));
    runtime::HeapTrimmer trimmer(std::chrono::milliseconds(1));
    RequestMemory memory(4 * kMiB, trimmer);
    for (int i = 0; i < c.requests; ++i) HeldMemory one(memory, c.each);
    EXPECT_EQ(memory.held(), 0u);
    if (c.trims) {
      EXPECT_TRUE(trimmed_past(trimmer, 0));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_EQ(trimmer.trims(), 0u);
    }
  }
}

}  // namespace request_memory_test
}  // namespace kovra::api::http
