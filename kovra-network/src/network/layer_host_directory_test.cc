#include "network/layer_host_directory.h"

#include <gtest/gtest.h>

namespace kovra::network {
namespace {

using Hosts = std::vector<std::string>;
constexpr u128 kNow = 1'000'000;

LayerHostAnnouncement ann(std::string peer, uint32_t start, uint32_t end, u128 expires,
                          std::string model = "m") {
  return {std::move(model), start, end, std::move(peer), kNow, expires};
}

TEST(LayerHostDirectoryTest, LastUpsertOfSameKeyWins) {
  LayerHostDirectory dir;
  dir.upsert(ann("P", 0, 11, kNow + 90000), kNow);
  auto second = ann("P", 0, 11, kNow + 10);
  second.announced_at_ms = 7;
  dir.upsert(second, kNow);
  ASSERT_EQ(dir.size(), 1u);
  EXPECT_EQ(LayerHostDirectory::directory_key(second), "m:0:11:P");
  dir.prune_expired(kNow + 10);
  EXPECT_EQ(dir.size(), 0u);  // the sooner expiry of the last upsert counted
}

TEST(LayerHostDirectoryTest, NextLayerSelection) {
  LayerHostDirectory dir;
  dir.upsert(ann("p", 4, 7, kNow + 1000), kNow);
  dir.upsert(ann("p", 4, 9, kNow + 1000), kNow);
  dir.upsert(ann("q", 3, 8, kNow + 1000), kNow);  // contains 5 but starts at 3
  dir.upsert(ann("r", 4, 4, kNow + 1000, "M"), kNow);
  EXPECT_EQ(dir.size(), 4u);
  EXPECT_EQ(dir.next_layer_hosts("m", 3, 10), Hosts{"p"});
  EXPECT_EQ(dir.next_layer_hosts("m", 4, 10), Hosts{});
  EXPECT_EQ(dir.next_layer_hosts("M", 3, 10), Hosts{"r"});
  EXPECT_EQ(dir.next_layer_hosts("m", 3, 0), Hosts{});

  LayerHostDirectory abc;
  for (std::string p : {"b", "a", "c", "ab"}) abc.upsert(ann(p, 5, 5, kNow + 1000), kNow);
  EXPECT_EQ(abc.next_layer_hosts("m", 4, 2), (Hosts{"a", "ab"}));
  EXPECT_EQ(abc.next_layer_hosts("m", 4, 9), (Hosts{"a", "ab", "b", "c"}));

  LayerHostDirectory top;
  top.upsert(ann("z", 4294967295u, 4294967295u, kNow + 1000), kNow);
  EXPECT_EQ(top.next_layer_hosts("m", 4294967295u, 3), Hosts{"z"});
  EXPECT_EQ(top.next_layer_hosts("m", 4294967294u, 3), Hosts{"z"});
}

TEST(LayerHostDirectoryTest, PruneRemovesExpiryAtOrBeforeNow) {
  LayerHostDirectory dir;
  dir.upsert(ann("a", 1, 1, kNow + 500), kNow);
  dir.upsert(ann("b", 1, 1, kNow + 501), kNow);
  dir.prune_expired(kNow + 500);
  EXPECT_EQ(dir.next_layer_hosts("m", 0, 5), Hosts{"b"});
}

TEST(LayerHostDirectoryTest, ExpiryIsClampedToTwoMinutesAhead) {
  LayerHostDirectory dir;
  dir.upsert(ann("far", 1, 1, ~u128{0}), kNow);
  dir.prune_expired(kNow + LayerHostDirectory::kMaxLifetimeMs - 1);
  EXPECT_EQ(dir.size(), 1u);
  dir.prune_expired(kNow + LayerHostDirectory::kMaxLifetimeMs);
  EXPECT_EQ(dir.size(), 0u);
}

TEST(LayerHostDirectoryTest, GossipAnnouncementMustComeFromItsPeer) {
  LayerHostDirectory dir;
  EXPECT_FALSE(dir.upsert_from_gossip(ann("victim", 1, 1, kNow + 100), "attacker", kNow));
  EXPECT_FALSE(dir.upsert_from_gossip(ann("Peer", 1, 1, kNow + 100), "peer", kNow));
  EXPECT_TRUE(dir.upsert_from_gossip(ann("peer", 1, 1, kNow + 100), "peer", kNow));
  EXPECT_EQ(dir.next_layer_hosts("m", 0, 5), Hosts{"peer"});
}

TEST(LayerHostDirectoryTest, CapsPerPeerAndInTotal) {
  LayerHostDirectory dir({.max_entries_per_peer = 3, .max_entries = 5});
  for (uint32_t i = 0; i < 10; ++i) dir.upsert(ann("flood", i, i, kNow + 1000 + i), kNow);
  EXPECT_EQ(dir.size(), 3u);
  // The entries expiring soonest made room: layers 7, 8, 9 remain.
  EXPECT_EQ(dir.next_layer_hosts("m", 6, 5), Hosts{"flood"});
  EXPECT_EQ(dir.next_layer_hosts("m", 5, 5), Hosts{});

  for (std::string p : {"a", "b", "c"}) dir.upsert(ann(p, 1, 1, kNow + 5000), kNow);
  EXPECT_EQ(dir.size(), 5u);
  EXPECT_EQ(dir.next_layer_hosts("m", 0, 9), (Hosts{"a", "b", "c"}));
  // Replacing an existing key does not evict anything.
  dir.upsert(ann("a", 1, 1, kNow + 6000), kNow);
  EXPECT_EQ(dir.size(), 5u);
  dir.prune_expired(kNow + 5000);
  EXPECT_EQ(dir.next_layer_hosts("m", 0, 9), Hosts{"a"});
}

TEST(LayerHostDirectoryTest, ColonInModelIdCanCollide) {
  LayerHostDirectory col;
  col.upsert(ann("P", 0, 11, kNow + 100, "x:1"), kNow);      // x:1:0:11:P
  col.upsert(ann("11:P", 1, 0, kNow + 100, "x"), kNow);      // x:1:0:11:P
  EXPECT_EQ(col.size(), 1u);
  EXPECT_EQ(col.next_layer_hosts("x", 0, 5), Hosts{"11:P"});
}

TEST(LayerHostDirectoryTest, RecordKey) {
  EXPECT_EQ(layer_record_key("default-model", 12), "kovra/layer/default-model/12");
  EXPECT_EQ(layer_record_key("", 4294967295u), "kovra/layer//4294967295");
}

}  // namespace
}  // namespace kovra::network
