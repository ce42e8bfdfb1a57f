#include "p2p/gossipsub/time_cache.h"

#include <gtest/gtest.h>

#include <string>

namespace kovra::p2p::gossipsub {
namespace time_cache_test {

TEST(TimeCache, ForgetsEachIdTtlAfterItsFirstInsertEvenAfterAMove) {
  TimeCache source(100);
  EXPECT_TRUE(source.insert("a", 0));
  EXPECT_TRUE(source.insert("b", 50));
  EXPECT_FALSE(source.insert("a", 60)) << "a repeat neither inserts nor extends";
  // Enough ids to rehash the map several times: the expiry order must
  // survive both the rehashes and the move below.
  for (int i = 0; i < 1000; ++i) source.insert("n" + std::to_string(i), 70);

  TimeCache cache(0);
  cache = std::move(source);
  cache.expire(99);
  EXPECT_TRUE(cache.contains("a"));
  cache.expire(100);
  EXPECT_FALSE(cache.contains("a"));
  EXPECT_TRUE(cache.contains("b"));
  cache.expire(169);
  EXPECT_TRUE(cache.contains("n999"));
  cache.expire(170);
  EXPECT_FALSE(cache.contains("n0"));
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_TRUE(cache.insert("a", 200)) << "an expired id is new again";
}

}  // namespace time_cache_test
}  // namespace kovra::p2p::gossipsub
