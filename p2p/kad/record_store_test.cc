/*
 * Exercises both stores through MemoryStore: first the limits on values, provider lists and our
 * own keys, then floods of announcements from other peers. Peers are random, so the tests compare
 * distances, counts and owners instead of fixed ids. Times are plain Instant numbers handed in by
 * the test, and small_limits makes the totals low enough for a few dozen records to reach them.
 */
#include "p2p/kad/record_store.h"

#include <gtest/gtest.h>

#include "p2p/core/keys.h"
#include "p2p/testing/random_peer.h"

namespace kovra::p2p::kad {
namespace record_store_test {

using p2p::testing::random_peer;
const Bytes kKey = to_bytes("kovra/layer/default-model/0");

TEST(MemoryStore, RecordLimits) {
  StoreLimits limits;
  limits.max_records = 2;
  MemoryStore store(random_peer(), limits);
  // A value of exactly the largest size is taken and one byte more is refused. The refused "b"
  // leaves no record behind, so the next put of "b" is the second record and fills the store.
  EXPECT_TRUE(store.put({to_bytes("a"), Bytes(limits.max_value_bytes), std::nullopt, Instant(10)}).ok());
  EXPECT_FALSE(store.put({to_bytes("b"), Bytes(limits.max_value_bytes + 1), std::nullopt, Instant(10)}).ok());
  EXPECT_TRUE(store.put({to_bytes("b"), to_bytes("v"), std::nullopt, Instant(10)}).ok());
  EXPECT_FALSE(store.put({to_bytes("c"), to_bytes("v"), std::nullopt, Instant(10)}).ok());
  // A key longer than real keys is refused even with room to spare.
  store.remove(to_bytes("b"));
  // "b" was removed just before, so there is a free place and the refusal can come from nothing
  // but the key length.
  EXPECT_FALSE(store.put({Bytes(limits.max_key_bytes + 1), to_bytes("v"), std::nullopt, Instant(10)}).ok());
  EXPECT_TRUE(store.put({to_bytes("b"), to_bytes("v"), std::nullopt, Instant(10)}).ok());
  // Replacing a key already held is not a new record.
  EXPECT_TRUE(store.put({to_bytes("a"), to_bytes("w"), std::nullopt, Instant(10)}).ok());
  EXPECT_EQ(store.get(to_bytes("a"))->value, to_bytes("w"));
  // The records expire at 10, so this also checks that the expiry time itself counts as expired.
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
  // Results are ignored because refusals are expected: once three providers are held, a newcomer
  // enters only by being closer than the farthest of them. The three closest of the twelve
  // therefore remain, whatever order they arrive in.
  for (const auto& p : peers) (void)store.add_provider({kKey, p, {}, Instant(100)});
  std::sort(peers.begin(), peers.end(), [&](const PeerId& a, const PeerId& b) {
    return Key::from_peer(a).distance(target) < Key::from_peer(b).distance(target);
  });
  auto kept = store.providers(kKey);
  ASSERT_EQ(kept.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(kept[i].provider, peers[i]);
  // We always keep our own record, whatever the distance.
  EXPECT_TRUE(store.add_provider({kKey, local, {}, Instant(100)}).ok());
  // The local record took the place of the farthest of the three, so the size stays at 3.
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
  // "a" expires at 100 and frees one of the two places, which lets the local node take "c" after
  // being refused above.
  store.remove_expired(Instant(100));
  EXPECT_EQ(store.provided().size(), 1u);
  EXPECT_TRUE(store.add_provider({to_bytes("c"), local, {}, Instant(300)}).ok());
  store.remove_provider(to_bytes("b"), local);
  EXPECT_EQ(store.provided().size(), 1u);
  // The other peer's record and our own for "c" stand side by side; removing "b" touched neither.
  EXPECT_EQ(store.providers(to_bytes("c")).size(), 2u);
}


// Provider records of other peers, each with a key of its own, as a flood
// of announcements makes them.
std::vector<Multiaddr> addresses(int n, std::size_t path_bytes = 0) {
  // Each address gets its own port, from 1000 up, so that none is dropped as a duplicate. A
  // nonzero path_bytes appends a DNS name of that length to make the address too long.
  std::vector<Multiaddr> out;
  for (int i = 0; i < n; ++i) {
    Multiaddr a = *Multiaddr::parse("/ip4/127.0.0.1/tcp/" + std::to_string(1000 + i));
    if (path_bytes) a = a.with(Component::dns(Protocol::kDns, std::string(path_bytes, 'x')));
    out.push_back(a);
  }
  return out;
}
Bytes key_of(const std::string& who, int i) { return to_bytes(who + "/" + std::to_string(i)); }

// Three providers with 16 records each would make 48, more than the total of 40, so the third must
// push others out. The byte limits leave 64 * 1024 / 16 = 4096 bytes for each record of a full
// share, so the counts are reached first as long as a record is charged less.
StoreLimits small_limits() {
  StoreLimits l;
  l.max_remote_provider_records = 40;
  l.max_records_per_provider = 16;
  l.max_bytes_per_provider = 64 * 1024;
  l.max_remote_provider_bytes = 256 * 1024;
  return l;
}

TEST(ProviderStore, OneProvidersFloodStaysWithinItsShareAndEachRecordWithinItsAddresses) {
  const StoreLimits limits = small_limits();
  MemoryStore store(random_peer(), limits);
  const PeerId honest = random_peer(), flooder = random_peer();
  ASSERT_TRUE(store.add_provider({kKey, honest, addresses(2), Instant(100)}).ok());
  int refused = 0;
  for (int i = 0; i < 500; ++i) {
    refused += !store.add_provider({key_of("flood", i), flooder, addresses(100), Instant(100 + i)}).ok();
  }
  // Of 500 announcements the first 16 are taken and 484 refused.
  EXPECT_EQ(refused, 500 - static_cast<int>(limits.max_records_per_provider));
  const ProviderUsage mine = store.provider_usage_of(flooder);
  EXPECT_EQ(mine.records, limits.max_records_per_provider);
  EXPECT_LE(mine.bytes, limits.max_bytes_per_provider);
  // The earliest records are the ones still held: a provider at its own limit is refused and does
  // not push out its older records.
  for (int i = 0; i < 16; ++i) {
    const auto kept = store.providers(key_of("flood", i));
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].addresses, addresses(static_cast<int>(limits.max_addresses_per_provider)));
  }
  ASSERT_EQ(store.providers(kKey).size(), 1u);
  EXPECT_EQ(store.providers(kKey)[0].provider, honest);

  // Addresses too long to be real are left out, and an overlong key is refused.
  const PeerId other = random_peer();
  ASSERT_TRUE(store.add_provider({to_bytes("long"), other, addresses(3, 200), Instant(100)}).ok());
  // The record itself is accepted; it just ends up with no addresses.
  EXPECT_TRUE(store.providers(to_bytes("long"))[0].addresses.empty());
  EXPECT_FALSE(store.add_provider({Bytes(limits.max_key_bytes + 1), other, addresses(1), Instant(100)}).ok());
}

TEST(ProviderStore, AFullStoreTakesFromTheLargestHolderNotFromSmallOnes) {
  const StoreLimits limits = small_limits();
  MemoryStore store(random_peer(), limits);
  // Three flooders fill the store; each later one pushes the others back
  // to an equal share.
  std::vector<PeerId> flooders{random_peer(), random_peer(), random_peer()};
  // The first two hold 16 records each and the third adds 8 freely, which makes 40. From then on
  // it gains one for each record taken from the largest holder, until a gain would only equal that
  // holder. As these records are all charged alike, the shares end at 14, 13 and 13.
  for (std::size_t f = 0; f < flooders.size(); ++f) {
    for (int i = 0; i < 16; ++i) {
      (void)store.add_provider({key_of("f" + std::to_string(f), i), flooders[f], addresses(8), Instant(100 + i)});
    }
  }
  EXPECT_EQ(store.provider_usage().records, limits.max_remote_provider_records);
  // An honest provider still gets in, and stays while flooders go on.
  const PeerId honest = random_peer();
  ASSERT_TRUE(store.add_provider({kKey, honest, addresses(2), Instant(100)}).ok());
  // The honest record has the earliest expiry time in the store, yet it stays, because the victim
  // is chosen by bytes held first and by age only within that holder.
  for (std::size_t f = 0; f < flooders.size(); ++f) {
    for (int i = 16; i < 64; ++i) {
      (void)store.add_provider({key_of("f" + std::to_string(f), i), flooders[f], addresses(8), Instant(200 + i)});
    }
  }
  const ProviderUsage all = store.provider_usage();
  EXPECT_LE(all.records, limits.max_remote_provider_records);
  EXPECT_LE(all.bytes, limits.max_remote_provider_bytes);
  ASSERT_EQ(store.providers(kKey).size(), 1u);
  EXPECT_EQ(store.providers(kKey)[0].provider, honest);
  for (const PeerId& f : flooders) EXPECT_LE(store.provider_usage_of(f).records, limits.max_records_per_provider);
}

TEST(ProviderStore, RecordsLeaveByTimeAndARefreshMovesThemOn) {
  const PeerId local = random_peer();
  MemoryStore store(local, small_limits());
  const PeerId a = random_peer(), b = random_peer();
  ASSERT_TRUE(store.add_provider({to_bytes("x"), a, addresses(1), Instant(100)}).ok());
  ASSERT_TRUE(store.add_provider({to_bytes("x"), b, addresses(1), Instant(200)}).ok());
  ASSERT_TRUE(store.add_provider({to_bytes("y"), local, {}, Instant(150)}).ok());
  ASSERT_TRUE(store.add_provider({to_bytes("x"), a, addresses(2), Instant(300)}).ok());  // refresh
  // The refresh moved a from 100 to 300, so its old time must no longer be in the index. At 200, b
  // (200) and our own "y" (150) leave.
  store.remove_expired(Instant(200));
  const auto x = store.providers(to_bytes("x"));
  ASSERT_EQ(x.size(), 1u);
  EXPECT_EQ(x[0].provider, a);
  // Two addresses show that the refresh replaced the old list and did not append to it.
  EXPECT_EQ(x[0].addresses.size(), 2u);
  EXPECT_TRUE(store.provided().empty());
  EXPECT_EQ(store.provider_usage().records, 1u);
  EXPECT_EQ(store.provider_usage_of(b).records, 0u);
  store.remove_expired(Instant(300));
  const ProviderUsage none = store.provider_usage();
  // The counts are unsigned, so a zero sum means that no list, share or charge was left behind.
  EXPECT_EQ(none.records + none.bytes + none.keys + none.providers, 0u);
}

}  // namespace record_store_test
}  // namespace kovra::p2p::kad
