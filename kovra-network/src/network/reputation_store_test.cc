/*
 * Checks the store's generation count, its bound and the order in which it drops records. Times
 * are written through the reference update() returns, so each test also relies on the store
 * reading them again at the next call. Two approaches cover eviction: a table of short update
 * sequences with the expected victims, and a long seeded run compared with a plain scan of the
 * map.
 */
#include "network/reputation_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace kovra::network {
namespace reputation_store_test {

TEST(ReputationStoreTest, UpdateCreatesAndCountsGenerations) {
  ReputationStore store;
  EXPECT_EQ(store.generation(), 0u);
  store.update("a").success_count = 3;
  store.update("a").failure_count = 1;
  EXPECT_EQ(store.size(), 1u);
  EXPECT_EQ(store.generation(), 2u);
  auto snap = store.snapshot();
  EXPECT_EQ(snap.generation, 2u);
  EXPECT_EQ(snap.records.at("a").success_count, 3u);
  EXPECT_EQ(store.find("A"), nullptr);
}

TEST(ReputationStoreTest, BoundEvictsLeastRecentlyUpdated) {
  ReputationStore store({}, 3);
  for (int i = 0; i < 3; ++i) store.update("k" + std::to_string(i)).last_updated_ms = 100 + i;
  store.update("k0").last_updated_ms = 200;  // k1 is now the oldest
  store.update("new").last_updated_ms = 300;
  EXPECT_EQ(store.size(), 3u);
  EXPECT_EQ(store.find("k1"), nullptr);
  EXPECT_NE(store.find("k0"), nullptr);
  EXPECT_NE(store.find("k2"), nullptr);

  NodeReputationMap big;
  // Times run from 0 to 9, so trimming to four in the constructor must leave n6 to n9.
  for (int i = 0; i < 10; ++i) big["n" + std::to_string(i)].last_updated_ms = i;
  ReputationStore trimmed(big, 4);
  EXPECT_EQ(trimmed.size(), 4u);
  for (int i = 6; i < 10; ++i) EXPECT_NE(trimmed.find("n" + std::to_string(i)), nullptr);
}


// The key the store gave up before it had an index: the record with the
// oldest last_updated_ms (equal times: the key that sorts first).
std::string oldest_by_scan(const NodeReputationMap& records) {
  auto it = std::min_element(records.begin(), records.end(), [](const auto& a, const auto& b) {
    return a.second.last_updated_ms != b.second.last_updated_ms ? a.second.last_updated_ms < b.second.last_updated_ms
                                                                 : a.first < b.first;
  });
  return it->first;
}

struct EvictionCase {
  const char* name;
  size_t cap;
  // (key, last_updated_ms) in the order they are updated.
  std::vector<std::pair<std::string, u128>> updates;
  std::vector<std::string> evicted;
};

TEST(ReputationStoreTest, EvictsInTheOrderOfLastUpdate) {
  // In the case of the clock that went back, b falls from 200 to 50 while a stays at 100, so
  // adding c must drop b. This fails if the store still files b under 200.
  const std::vector<EvictionCase> cases = {
      {"fifo when never touched again", 2, {{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}}, {"a", "b"}},
      {"a touched record moves to the back", 2, {{"a", 1}, {"b", 2}, {"a", 3}, {"c", 4}}, {"b"}},
      {"time, not insertion order", 3, {{"a", 30}, {"b", 10}, {"c", 20}, {"d", 40}, {"e", 50}}, {"b", "c"}},
      {"equal times: the key sorting first", 2, {{"m", 5}, {"b", 5}, {"z", 6}}, {"b"}},
      {"a clock that went back", 2, {{"a", 100}, {"b", 200}, {"b", 50}, {"c", 300}}, {"b"}},
      {"a record never given a time", 2, {{"a", 7}, {"b", 0}, {"c", 8}}, {"b"}},
      {"cap of one", 1, {{"a", 1}, {"b", 2}, {"b", 3}, {"c", 4}}, {"a", "b"}},
  };
  for (const EvictionCase& c : cases) {
    SCOPED_TRACE(c.name);
    ReputationStore store({}, c.cap);
    std::vector<std::string> evicted;
    for (const auto& [key, ms] : c.updates) {
      // Copied before the update, so that a key which was present and can no longer be found is
      // known to be evicted by this very step.
      NodeReputationMap before = store.records();
      store.update(key).last_updated_ms = ms;
      for (const auto& [k, r] : before) {
        if (store.find(k) == nullptr) evicted.push_back(k);
      }
    }
    EXPECT_EQ(evicted, c.evicted);
    EXPECT_LE(store.size(), c.cap);
  }
}

// Many updates of known and new keys, with times that mostly rise and
// sometimes repeat or fall: each eviction takes the key the old scan of
// the whole map would have taken.
TEST(ReputationStoreTest, IndexAgreesWithAScanOfTheMap) {
  // The 24 recurring "k" keys don't all fit in 16 places, so they too are evicted and later
  // created again.
  constexpr size_t kCap = 16;
  ReputationStore store({}, kCap);
  std::mt19937 rng(7);
  u128 clock = 1000;
  for (int step = 0; step < 4000; ++step) {
    const bool fresh = rng() % 3 == 0;
    const std::string key = fresh ? "new-" + std::to_string(step) : "k" + std::to_string(rng() % 24);
    const int drift = static_cast<int>(rng() % 10);
    // A drift of 0 steps back by 3, 1 repeats the last time, and 2 to 9 move forward.
    clock = drift == 0 ? clock - 3 : drift == 1 ? clock : clock + drift;
    NodeReputationMap before = store.records();
    const bool evicts = before.size() >= kCap && before.count(key) == 0;
    const std::string expected = evicts ? oldest_by_scan(before) : "";
    store.update(key).last_updated_ms = clock;
    if (evicts) {
      ASSERT_EQ(store.find(expected), nullptr) << "step " << step;
    }
    // At the cap a new key must leave the size at 16: one record out for the one that came in.
    ASSERT_EQ(store.size(), std::min(kCap, before.size() + (before.count(key) ? 0 : 1))) << "step " << step;
  }
}

}  // namespace reputation_store_test
}  // namespace kovra::network
