#include "network/reputation_store.h"

#include <gtest/gtest.h>

namespace kovra::network {
namespace {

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
  for (int i = 0; i < 10; ++i) big["n" + std::to_string(i)].last_updated_ms = i;
  ReputationStore trimmed(big, 4);
  EXPECT_EQ(trimmed.size(), 4u);
  for (int i = 6; i < 10; ++i) EXPECT_NE(trimmed.find("n" + std::to_string(i)), nullptr);
}

}  // namespace
}  // namespace kovra::network
