#include "p2p/core/token_bucket.h"

#include <gtest/gtest.h>

#include <string>

namespace kovra::p2p {
namespace token_bucket_test {

using std::chrono::seconds;
using TimePoint = RateClock::time_point;

TEST(TokenBucket, CreditsWholePeriodsWithoutLosingTheRemainder) {
  const TimePoint t0{};
  TokenBucket b(RateLimit{2, seconds(10)}, t0);
  EXPECT_TRUE(b.try_take(t0));
  EXPECT_TRUE(b.try_take(t0));
  EXPECT_FALSE(b.try_take(t0 + seconds(9)));
  // 15 s in: one token, and the 5 s past that period still count.
  EXPECT_TRUE(b.try_take(t0 + seconds(15)));
  EXPECT_FALSE(b.try_take(t0 + seconds(19)));
  EXPECT_TRUE(b.try_take(t0 + seconds(20)));
  // A long pause fills it only to capacity.
  EXPECT_TRUE(b.full(t0 + std::chrono::hours(5)));
  EXPECT_TRUE(b.try_take(t0 + std::chrono::hours(5)));
  EXPECT_TRUE(b.try_take(t0 + std::chrono::hours(5)));
  EXPECT_FALSE(b.try_take(t0 + std::chrono::hours(5)));
}

// However many keys ask, the table keeps max_keys buckets; the one asked
// least recently gives way, so a key that keeps asking keeps its (empty)
// bucket while a stream of new keys passes through.
TEST(KeyedRateLimiter, HoldsAtMostItsKeysAndEvictsTheLeastRecentlyAsked) {
  const TimePoint t0{};
  KeyedRateLimiter<std::string> limiter(RateLimit{1, seconds(60)}, 8);
  EXPECT_TRUE(limiter.try_take("steady", t0));
  for (int i = 0; i < 10'000; ++i) {
    EXPECT_TRUE(limiter.try_take("new-" + std::to_string(i), t0)) << i;
    // The steady key asks between every two new ones: still empty.
    EXPECT_FALSE(limiter.try_take("steady", t0)) << i;
    ASSERT_LE(limiter.size(), 8u);
  }
  // A key evicted long ago comes back with a full bucket...
  EXPECT_TRUE(limiter.try_take("new-0", t0));
  // ...and one still held is still empty.
  EXPECT_FALSE(limiter.try_take("new-9999", t0));

  // Buckets that filled up again are dropped, the others kept.
  EXPECT_FALSE(limiter.try_take("steady", t0 + seconds(30)));
  limiter.prune(t0 + seconds(59));
  EXPECT_EQ(limiter.size(), 8u);
  limiter.prune(t0 + seconds(60));
  EXPECT_EQ(limiter.size(), 0u);
  EXPECT_TRUE(limiter.try_take("steady", t0 + seconds(60)));
}

}  // namespace token_bucket_test
}  // namespace kovra::p2p
