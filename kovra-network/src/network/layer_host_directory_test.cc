/*
 * Checks keys, expiry, caps and query order with small hand-built cases, then with two long
 * pseudo-random runs. One run compares queries with a brute-force scan of a plain map that
 * receives the same upserts and prunes. The other sets small caps and checks that the index
 * reaches as many entries as the directory holds. The current time is passed in as a number and
 * the random seed is fixed, so a failing step can be repeated exactly.
 */
#include "network/layer_host_directory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <tuple>

namespace kovra::network {
namespace layer_host_directory_test {

using Hosts = std::vector<std::string>;
constexpr u128 kNow = 1'000'000;

// The expiry is an absolute time, not a lifetime, which is why callers write it as kNow plus an
// offset.
LayerHostAnnouncement ann(std::string peer, uint32_t start, uint32_t end, u128 expires,
                          std::string model = "m") {
  return {std::move(model), start, end, std::move(peer), kNow, expires};
}

TEST(LayerHostDirectoryTest, LastUpsertOfSameKeyWins) {
  LayerHostDirectory dir;
  dir.upsert(ann("P", 0, 11, kNow + 90000), kNow);
  // Same model, range and peer, hence the same key; the expiry and the announcement time are not
  // part of it.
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
  // Two ranges of p begin at layer 4, so both count in size() while the host query must name p
  // once.
  dir.upsert(ann("p", 4, 7, kNow + 1000), kNow);
  dir.upsert(ann("p", 4, 9, kNow + 1000), kNow);
  dir.upsert(ann("q", 3, 8, kNow + 1000), kNow);  // contains 5 but starts at 3
  dir.upsert(ann("r", 4, 4, kNow + 1000, "M"), kNow);
  EXPECT_EQ(dir.size(), 4u);
  EXPECT_EQ(dir.next_layer_hosts("m", 3, 10), Hosts{"p"});
  // This asks for ranges that begin at layer 5; those that merely contain it do not count.
  EXPECT_EQ(dir.next_layer_hosts("m", 4, 10), Hosts{});
  EXPECT_EQ(dir.next_layer_hosts("M", 3, 10), Hosts{"r"});
  EXPECT_EQ(dir.next_layer_hosts("m", 3, 0), Hosts{});

  LayerHostDirectory abc;
  for (std::string p : {"b", "a", "c", "ab"}) abc.upsert(ann(p, 5, 5, kNow + 1000), kNow);
  // The limit cuts the sorted list, not the order of insertion, and "a" sorts before "ab" because
  // a prefix comes first.
  EXPECT_EQ(abc.next_layer_hosts("m", 4, 2), (Hosts{"a", "ab"}));
  EXPECT_EQ(abc.next_layer_hosts("m", 4, 9), (Hosts{"a", "ab", "b", "c"}));

  LayerHostDirectory top;
  top.upsert(ann("z", 4294967295u, 4294967295u, kNow + 1000), kNow);
  // The layer after the maximum is the maximum itself, so this query and the one below both look
  // up layer 4294967295.
  EXPECT_EQ(top.next_layer_hosts("m", 4294967295u, 3), Hosts{"z"});
  EXPECT_EQ(top.next_layer_hosts("m", 4294967294u, 3), Hosts{"z"});
}

TEST(LayerHostDirectoryTest, PruneRemovesExpiryAtOrBeforeNow) {
  LayerHostDirectory dir;
  dir.upsert(ann("a", 1, 1, kNow + 500), kNow);
  dir.upsert(ann("b", 1, 1, kNow + 501), kNow);
  // The boundary is inclusive: a expires exactly now and goes, while b has one millisecond left
  // and stays.
  dir.prune_expired(kNow + 500);
  EXPECT_EQ(dir.next_layer_hosts("m", 0, 5), Hosts{"b"});
}

TEST(LayerHostDirectoryTest, ExpiryIsClampedToTwoMinutesAhead) {
  LayerHostDirectory dir;
  // The largest u128 would outlast every prune here if stored as given. Clamped to kNow + 120000,
  // the entry survives the prune at 119999 past kNow and goes at 120000.
  dir.upsert(ann("far", 1, 1, ~u128{0}), kNow);
  dir.prune_expired(kNow + LayerHostDirectory::kMaxLifetimeMs - 1);
  EXPECT_EQ(dir.size(), 1u);
  dir.prune_expired(kNow + LayerHostDirectory::kMaxLifetimeMs);
  EXPECT_EQ(dir.size(), 0u);
}

TEST(LayerHostDirectoryTest, GossipAnnouncementMustComeFromItsPeer) {
  LayerHostDirectory dir;
  EXPECT_FALSE(dir.upsert_from_gossip(ann("victim", 1, 1, kNow + 100), "attacker", kNow));
  // Peer ids are compared byte by byte, so a difference in case alone is a refusal.
  EXPECT_FALSE(dir.upsert_from_gossip(ann("Peer", 1, 1, kNow + 100), "peer", kNow));
  EXPECT_TRUE(dir.upsert_from_gossip(ann("peer", 1, 1, kNow + 100), "peer", kNow));
  EXPECT_EQ(dir.next_layer_hosts("m", 0, 5), Hosts{"peer"});
}

TEST(LayerHostDirectoryTest, CapsPerPeerAndInTotal) {
  LayerHostDirectory dir({.max_entries_per_peer = 3, .max_entries = 5});
  // Layers 0, 1 and 2 fill the peer's cap; from layer 3 on, each upsert evicts the lowest layer
  // left, as expiry rises with the layer.
  for (uint32_t i = 0; i < 10; ++i) dir.upsert(ann("flood", i, i, kNow + 1000 + i), kNow);
  EXPECT_EQ(dir.size(), 3u);
  // The entries expiring soonest made room: layers 7, 8, 9 remain.
  EXPECT_EQ(dir.next_layer_hosts("m", 6, 5), Hosts{"flood"});
  EXPECT_EQ(dir.next_layer_hosts("m", 5, 5), Hosts{});

  // Three flood entries plus a and b reach the total of 5. Adding c then evicts flood's layer 7,
  // which at kNow + 1007 expires soonest of all.
  for (std::string p : {"a", "b", "c"}) dir.upsert(ann(p, 1, 1, kNow + 5000), kNow);
  EXPECT_EQ(dir.size(), 5u);
  EXPECT_EQ(dir.next_layer_hosts("m", 0, 9), (Hosts{"a", "b", "c"}));
  // Replacing an existing key does not evict anything.
  dir.upsert(ann("a", 1, 1, kNow + 6000), kNow);
  EXPECT_EQ(dir.size(), 5u);
  // The remaining flood entries and b and c have expired by now; a was renewed to kNow + 6000.
  dir.prune_expired(kNow + 5000);
  EXPECT_EQ(dir.next_layer_hosts("m", 0, 9), Hosts{"a"});
}

TEST(LayerHostDirectoryTest, ColonInModelIdCanCollide) {
  LayerHostDirectory col;
  col.upsert(ann("P", 0, 11, kNow + 100, "x:1"), kNow);      // x:1:0:11:P
  col.upsert(ann("11:P", 1, 0, kNow + 100, "x"), kNow);      // x:1:0:11:P
  // The second upsert replaced an entry of another model, so erase() had to clear the index under
  // "x:1" while the new entry went in under "x".
  EXPECT_EQ(col.size(), 1u);
  EXPECT_EQ(col.next_layer_hosts("x", 0, 5), Hosts{"11:P"});
}

// The index behind the next-layer queries against a plain scan of what the
// directory should hold, over a long mixed run of upserts (replacements,
// a peer with several ranges at one first layer, keys that collide through
// a colon in the model id) and prunes. With small caps evictions join in,
// and every entry must then be reachable through the index exactly once.
class DirectoryIndexTest : public ::testing::Test {
 protected:
  const std::vector<std::string> models{"m", "x", "x:1", ""};
  const std::vector<std::string> peers{"a", "ab", "b", "B", "11:P", "P", "z"};
  // ("x:1", 2, 11, "P") and ("x", 1, 2, "11:P") share the key "x:1:2:11:P".
  const std::vector<uint32_t> starts{1, 2, 3, std::numeric_limits<uint32_t>::max()};
  const std::vector<uint32_t> ends{2, 11, 3};
  // Adding one to these, with saturation, gives each value in starts; the maximum is reached
  // twice, from itself and from one below.
  const std::vector<uint32_t> queried{std::numeric_limits<uint32_t>::max(), 0, 1, 2,
                                      std::numeric_limits<uint32_t>::max() - 1};

  // The fixture is built anew for each test, so both random runs start from this seed.
  uint64_t seed = 12345;
  size_t pick(size_t n) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    // The low bits of a linear congruential generator modulo a power of two repeat quickly, so the
    // result comes from the high ones.
    return static_cast<size_t>((seed >> 33) % n);
  }
  LayerHostAnnouncement random_announcement(u128 now) {
    // Braces evaluate their items from left to right, which fixes the order of the draws. Expiries
    // lie 1 to 3000 ms ahead, far below the clamp, so the expected map needs no clamping of its
    // own.
    return {models[pick(models.size())], starts[pick(starts.size())], ends[pick(ends.size())],
            peers[pick(peers.size())],   now,                         now + 1 + pick(3000)};
  }

  // Every entry the index reaches, over all models and first layers; each
  // must be what was asked for.
  static size_t reachable(const LayerHostDirectory& dir, const std::vector<std::string>& models,
                          const std::vector<uint32_t>& queried) {
    size_t n = 0;
    for (const auto& model : models) {
      for (uint32_t current : queried) {
        if (current == std::numeric_limits<uint32_t>::max() - 1) continue;  // same layer as the maximum
        const uint32_t next = current == std::numeric_limits<uint32_t>::max() ? current : current + 1;
        for (const auto* a : dir.entries_for_next_layer(model, current)) {
          EXPECT_EQ(a->model_id, model);
          EXPECT_EQ(a->layer_start, next);
          ++n;
        }
      }
    }
    return n;
  }
};

TEST_F(DirectoryIndexTest, QueriesMatchAScanOfTheLiveEntries) {
  // The default caps are never reached: a peer has at most 4 × 4 × 3 = 48 distinct keys against
  // 64, and all seven peers together 336 against 16384. The expected map can therefore ignore
  // eviction.
  LayerHostDirectory dir;
  std::map<std::string, LayerHostAnnouncement> expected;  // by directory key, last upsert wins
  u128 now = kNow;
  for (int step = 0; step < 1500; ++step) {
    if (step % 40 == 39) {
      now += 400;
      dir.prune_expired(now);
      std::erase_if(expected, [&](const auto& e) { return e.second.expires_at_ms <= now; });
    } else {
      LayerHostAnnouncement a = random_announcement(now);
      // Copied into the map before the move below empties the announcement.
      expected.insert_or_assign(LayerHostDirectory::directory_key(a), a);
      dir.upsert(std::move(a), now);
    }
    ASSERT_EQ(dir.size(), expected.size()) << step;
    if (step % 7 != 0) continue;
    for (const auto& model : models) {
      for (uint32_t current : queried) {
        const uint32_t next = current == std::numeric_limits<uint32_t>::max() ? current : current + 1;
        std::vector<std::tuple<std::string, uint32_t, u128>> scan;
        for (const auto& [key, a] : expected) {
          if (a.model_id == model && a.layer_start == next) scan.emplace_back(a.peer_id, a.layer_end, a.expires_at_ms);
        }
        // Sorting by peer id and then range end gives the directory's own order. The expiry never
        // decides, since that pair is unique within one model and first layer.
        std::sort(scan.begin(), scan.end());
        std::vector<std::tuple<std::string, uint32_t, u128>> found;
        for (const auto* a : dir.entries_for_next_layer(model, current)) {
          found.emplace_back(a->peer_id, a->layer_end, a->expires_at_ms);
        }
        ASSERT_EQ(found, scan) << step << " " << model << " " << current;

        Hosts ids;
        for (const auto& e : scan) ids.push_back(std::get<0>(e));
        // unique() only drops neighbours, which is enough because the scan is sorted by peer id.
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        // There are seven peer ids, so 16 exercises a limit that cuts nothing.
        for (size_t limit : {size_t{0}, size_t{1}, size_t{2}, size_t{16}}) {
          Hosts cut(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(std::min(limit, ids.size())));
          ASSERT_EQ(dir.next_layer_hosts(model, current, limit), cut) << step << " " << model << " " << current;
        }
      }
    }
  }
}

TEST_F(DirectoryIndexTest, EvictedEntriesLeaveTheIndex) {
  // Seven peers with up to 3 entries each could hold 21, so the total cap of 8 comes into play as
  // well as the peer cap.
  LayerHostDirectory dir({.max_entries_per_peer = 3, .max_entries = 8});
  u128 now = kNow;
  for (int step = 0; step < 1500; ++step) {
    if (step % 50 == 49) {
      now += 300;
      dir.prune_expired(now);
    } else {
      dir.upsert(random_announcement(now), now);
    }
    ASSERT_LE(dir.size(), 8u);
    // An index node left behind by an eviction would make the count too high, and a lost one too
    // low.
    ASSERT_EQ(reachable(dir, models, queried), dir.size()) << step;
  }
  // Moving the directory keeps its index valid.
  LayerHostDirectory moved = std::move(dir);
  EXPECT_EQ(reachable(moved, models, queried), moved.size());
}

TEST(LayerHostDirectoryTest, RecordKey) {
  EXPECT_EQ(layer_record_key("default-model", 12), "kovra/layer/default-model/12");
  EXPECT_EQ(layer_record_key("", 4294967295u), "kovra/layer//4294967295");
}

}  // namespace layer_host_directory_test
}  // namespace kovra::network
