/*
 * Drives the backoff table directly with chosen clock values, without running a network. The first
 * test follows entries through extension, expiry, departure and return; the second overfills the
 * cap on departed peers.
 */
#include "p2p/gossipsub/topic_backoff.h"

#include <gtest/gtest.h>

#include "p2p/gossipsub/test_network.h"

namespace kovra::p2p::gossipsub {
namespace topic_backoff_test {

// The key comes from a seed made of n, so the same n gives the same id on each call.
PeerId peer(std::uint32_t n) { return PeerId::from_public_key(testing::key_of(n).public_key()); }

TEST(TopicBackoff, ExtendsExpiresAndKeepsOnlyWhatOutlivesThePeer) {
  TopicBackoff b(2);
  b.set("t", peer(1), 1'000);
  b.set("t", peer(1), 500);  // never shortened
  EXPECT_TRUE(b.active("t", peer(1), 999, 0));
  EXPECT_FALSE(b.active("t", peer(1), 1'000, 0));
  EXPECT_TRUE(b.active("t", peer(1), 1'000, 100));  // the slack
  EXPECT_FALSE(b.active("u", peer(1), 0, 0));
  // 1000 plus the slack of 100 is still ahead of 1099, and is reached at 1100.
  b.expire(1'099, 100);
  EXPECT_EQ(b.size(), 1u);
  b.expire(1'100, 100);
  EXPECT_EQ(b.size(), 0u);

  // A departed peer keeps the backoffs the caller keeps, until it returns.
  b.set("kept", peer(1), 5'000);
  b.set("dropped", peer(1), 5'000);
  b.set("kept", peer(2), 5'000);
  // Peer 1 loses "dropped" and keeps "kept"; peer 2's entry is untouched and not counted as
  // departed.
  b.peer_left(peer(1), [](const std::string& t) { return t == "kept"; });
  EXPECT_EQ(b.size(), 2u);
  EXPECT_EQ(b.departed(), 1u);
  EXPECT_TRUE(b.active("kept", peer(1), 4'000, 0));
  b.peer_returned(peer(1));
  EXPECT_EQ(b.departed(), 0u);
  EXPECT_TRUE(b.active("kept", peer(1), 4'000, 0));
}

TEST(TopicBackoff, DepartedPeersAreBoundedInAllSoonestEndFirst) {
  TopicBackoff b(3);
  for (std::uint32_t i = 1; i <= 6; ++i) {
    // Ends run from 9999 down to 9994. From peer 4 on, the newcomer ends soonest and is itself the
    // one forgotten, which leaves peers 1 to 3.
    b.set("t", peer(i), 10'000 - i);  // later peers end sooner
    b.peer_left(peer(i), [](const std::string&) { return true; });
  }
  EXPECT_EQ(b.departed(), 3u);
  EXPECT_EQ(b.size(), 3u);
  for (std::uint32_t i = 1; i <= 3; ++i) EXPECT_TRUE(b.active("t", peer(i), 0, 0)) << i;
  b.expire(20'000, 0);
  EXPECT_EQ(b.departed(), 0u);
  EXPECT_EQ(b.size(), 0u);
}

}  // namespace topic_backoff_test
}  // namespace kovra::p2p::gossipsub
