#include "p2p/kad/record_store.h"

#include <gtest/gtest.h>

#include "p2p/core/keys.h"
#include "p2p/testing/random_peer.h"

namespace kovra::p2p::kad {
namespace {

using p2p::testing::random_peer;
const Bytes kKey = to_bytes("kovra/layer/default-model/0");

TEST(MemoryStore, RecordLimits) {
  StoreLimits limits;
  limits.max_records = 2;
  MemoryStore store(random_peer(), limits);
  EXPECT_TRUE(store.put({to_bytes("a"), Bytes(limits.max_value_bytes), std::nullopt, Instant(10)}).ok());
  EXPECT_FALSE(store.put({to_bytes("b"), Bytes(limits.max_value_bytes + 1), std::nullopt, Instant(10)}).ok());
  EXPECT_TRUE(store.put({to_bytes("b"), to_bytes("v"), std::nullopt, Instant(10)}).ok());
  EXPECT_FALSE(store.put({to_bytes("c"), to_bytes("v"), std::nullopt, Instant(10)}).ok());
  // Replacing a key already held is not a new record.
  EXPECT_TRUE(store.put({to_bytes("a"), to_bytes("w"), std::nullopt, Instant(10)}).ok());
  EXPECT_EQ(store.get(to_bytes("a"))->value, to_bytes("w"));
  store.remove_expired(Instant(10));
  EXPECT_TRUE(store.records().empty());
}

TEST(MemoryStore, FullProviderListKeepsTheClosestProviders) {
  const PeerId local = random_peer();
  StoreLimits limits;
  limits.max_providers_per_key = 3;
  MemoryStore store(local, limits);
  const Key target = Key::from_bytes(kKey);
  std::vector<PeerId> peers;
  for (int i = 0; i < 12; ++i) peers.push_back(random_peer());
  for (const auto& p : peers) (void)store.add_provider({kKey, p, {}, Instant(100)});
  std::sort(peers.begin(), peers.end(), [&](const PeerId& a, const PeerId& b) {
    return Key::from_peer(a).distance(target) < Key::from_peer(b).distance(target);
  });
  auto kept = store.providers(kKey);
  ASSERT_EQ(kept.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(kept[i].provider, peers[i]);
  // We always keep our own record, whatever the distance.
  EXPECT_TRUE(store.add_provider({kKey, local, {}, Instant(100)}).ok());
  kept = store.providers(kKey);
  EXPECT_TRUE(std::any_of(kept.begin(), kept.end(), [&](const auto& p) { return p.provider == local; }));
  EXPECT_EQ(kept.size(), 3u);
}

TEST(MemoryStore, LocallyProvidedKeysAreCountedAndExpire) {
  const PeerId local = random_peer();
  StoreLimits limits;
  limits.max_provided_keys = 2;
  MemoryStore store(local, limits);
  EXPECT_TRUE(store.add_provider({to_bytes("a"), local, {}, Instant(100)}).ok());
  EXPECT_TRUE(store.add_provider({to_bytes("b"), local, {}, Instant(200)}).ok());
  EXPECT_FALSE(store.add_provider({to_bytes("c"), local, {}, Instant(200)}).ok());
  // Others may still provide any key.
  EXPECT_TRUE(store.add_provider({to_bytes("c"), random_peer(), {}, Instant(200)}).ok());
  EXPECT_EQ(store.provided().size(), 2u);
  store.remove_expired(Instant(100));
  EXPECT_EQ(store.provided().size(), 1u);
  EXPECT_TRUE(store.add_provider({to_bytes("c"), local, {}, Instant(300)}).ok());
  store.remove_provider(to_bytes("b"), local);
  EXPECT_EQ(store.provided().size(), 1u);
  EXPECT_EQ(store.providers(to_bytes("c")).size(), 2u);
}

}  // namespace
}  // namespace kovra::p2p::kad
