#include "p2p/gossipsub/digest_cache.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "p2p/gossipsub/seen_cache.h"

namespace kovra::p2p::gossipsub {
namespace digest_cache_test {

Digest digest(std::uint64_t n) {
  Digest d{};
  // Few distinct home slots, so probe runs are long and deletions move
  // entries across them.
  d[0] = static_cast<std::uint8_t>(n % 5);
  for (int i = 0; i < 8; ++i) d[8 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
  return d;
}

// Against a plain model: inserts, expiries by age and evictions at the cap
// keep exactly the entries the model keeps, through growth and shrinking.
TEST(DigestCache, KeepsWhatAPlainModelKeeps) {
  constexpr std::uint64_t kTtl = 6'000;
  constexpr std::size_t kCap = 300;
  DigestCache cache(kTtl, kCap);
  std::deque<std::pair<std::uint64_t, std::uint64_t>> model;  // (inserted at, n), oldest first
  std::mt19937_64 rng(7);
  std::uint64_t now = 1'000;
  for (int step = 0; step < 20'000; ++step) {
    now += rng() % 3 == 0 ? rng() % 200 : 0;
    // Bursts of new entries, then quiet spells in which everything ages out.
    const bool quiet = (step / 2'000) % 3 == 2;
    const std::uint64_t n = rng() % 2'000;
    if (!quiet) {
      const bool present = std::any_of(model.begin(), model.end(), [&](auto& e) { return e.second == n; });
      ASSERT_EQ(cache.insert(digest(n), now), !present) << step;
      if (!present) {
        if (model.size() == kCap) model.pop_front();
        model.emplace_back(now, n);
      }
    }
    if (step % 50 == 0) {
      cache.expire(now);
      // Bucketed ages: nothing younger than ttl may be gone, and nothing
      // past ttl plus one bucket may stay.
      std::deque<std::pair<std::uint64_t, std::uint64_t>> kept;
      for (const auto& e : model) {
        const bool in = cache.contains(digest(e.second));
        if (e.first + kTtl > now) {
          ASSERT_TRUE(in) << step;
        }
        if (e.first + kTtl + kTtl / 60 <= now) {
          ASSERT_FALSE(in) << step;
        }
        if (in) kept.push_back(e);
      }
      model.swap(kept);
      ASSERT_EQ(cache.size(), model.size()) << step;
    }
    ASSERT_LE(cache.size(), kCap);
    ASSERT_FALSE(cache.contains(digest(5'000 + n)));
  }
}

// At its cap the cache holds what its accounting says, and it hands the
// memory back once the flood is over.
TEST(DigestCache, MemoryAtTheCapAndAfter) {
  constexpr std::size_t kCap = std::size_t{1} << 20;  // the router's default
  DigestCache cache(60'000, kCap);
  std::mt19937_64 rng(3);
  Digest d;
  for (std::size_t i = 0; i < kCap + kCap / 2; ++i) {
    for (auto& b : d) b = static_cast<std::uint8_t>(rng());
    cache.insert(d, 1'000 + i / 1'000);
  }
  EXPECT_EQ(cache.size(), kCap);
  EXPECT_LE(cache.memory_bytes(), kCap * 25);
  EXPECT_TRUE(cache.contains(d));
  cache.expire(1'000'000);
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_LT(cache.memory_bytes(), 4'096u);
}

// As a flood ages out, what the cache holds follows the entries that are
// left, long before the last of them goes; and a cap that is no power of
// two is not rounded up.
TEST(DigestCache, MemoryFollowsTheEntriesAsAFloodAgesOut) {
  constexpr std::size_t kCap = 100'000;
  constexpr std::uint64_t kTtl = 60'000;
  DigestCache cache(kTtl, kCap);
  std::mt19937_64 rng(11);
  Digest d;
  // 150,000 entries over 60 s; the first 50,000 are pushed out by the cap.
  for (std::size_t i = 0; i < kCap + kCap / 2; ++i) {
    for (auto& b : d) b = static_cast<std::uint8_t>(rng());
    cache.insert(d, i * kTtl / (kCap + kCap / 2));
  }
  ASSERT_EQ(cache.size(), kCap);
  // The digests themselves, and a table at most four times as long as the
  // entries with four bytes a slot.
  EXPECT_LE(cache.memory_bytes(), kCap * (sizeof(Digest) + 16) + 4'096);
  for (const std::uint64_t left_ms : {30'000, 10'000, 3'000, 500}) {
    cache.expire(2 * kTtl - left_ms);
    const std::size_t n = cache.size();
    ASSERT_GT(n, 0u) << left_ms;
    ASSERT_LT(n, kCap) << left_ms;
    // Ring and table are let go by halves, so each stays within a few
    // times its entries.
    EXPECT_LE(cache.memory_bytes(), n * (4 * sizeof(Digest) + 8 * sizeof(std::uint32_t)) + 4'096) << left_ms;
  }
  EXPECT_TRUE(cache.contains(d));
  cache.expire(3 * kTtl);
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_LT(cache.memory_bytes(), 4'096u);
}

TEST(SeenCache, RemembersIdsByDigest) {
  SeenCache seen(1'000, 2);
  EXPECT_TRUE(seen.insert("a1", 10));
  EXPECT_FALSE(seen.insert("a1", 20));
  EXPECT_TRUE(seen.contains("a1"));
  EXPECT_FALSE(seen.contains("a2"));
  EXPECT_TRUE(seen.insert("a2", 30));
  EXPECT_TRUE(seen.insert("a3", 40));  // the oldest, a1, goes
  EXPECT_FALSE(seen.contains("a1"));
  EXPECT_TRUE(seen.contains("a2"));
  seen.expire(1'100);  // a2 and a3 came in one bucket, which ages out at once
  EXPECT_EQ(seen.size(), 0u);
}

}  // namespace digest_cache_test
}  // namespace kovra::p2p::gossipsub
