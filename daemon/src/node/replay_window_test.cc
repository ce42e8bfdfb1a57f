#include "node/replay_window.h"

#include <gtest/gtest.h>

namespace kovra::node {
namespace replay_window_test {

using E = SignedEnvelopeError;
constexpr u128 kWindowNow = 1700000000000;

TEST(ReplayWindow, TimestampBounds) {
  struct Case {
    u128 timestamp;
    std::optional<E> expected;
  };
  const Case cases[] = {
      {kWindowNow + 5000, std::nullopt}, {kWindowNow + 5001, E::kExpiredTimestamp},
      {kWindowNow - 30000, std::nullopt}, {kWindowNow - 30001, E::kExpiredTimestamp},
      {kWindowNow, std::nullopt},          {0, E::kExpiredTimestamp},
  };
  uint64_t nonce = 0;
  for (const Case& c : cases) {
    ReplayWindow w;
    EXPECT_EQ(w.check_and_record("signer", nonce++, c.timestamp, kWindowNow), c.expected)
        << static_cast<int64_t>(c.timestamp - kWindowNow);
  }
}

TEST(ReplayWindow, StaleEnvelopeRecordsNothing) {
  ReplayWindow w;
  EXPECT_EQ(w.check_and_record("s", 1, kWindowNow - 30001, kWindowNow), E::kExpiredTimestamp);
  EXPECT_EQ(w.signer_count(), 0u);
  EXPECT_EQ(w.check_and_record("s", 1, kWindowNow, kWindowNow), std::nullopt);
}

TEST(ReplayWindow, SameEnvelopeTwiceIsReplayed) {
  ReplayWindow w;
  EXPECT_EQ(w.check_and_record("s", 9, kWindowNow, kWindowNow), std::nullopt);
  EXPECT_EQ(w.check_and_record("s", 9, kWindowNow, kWindowNow + 10), E::kReplayedNonce);
  EXPECT_EQ(w.check_and_record("s", 9, kWindowNow, kWindowNow + 29999), E::kReplayedNonce);
  // Other signers, and the same key in another letter case, are separate.
  EXPECT_EQ(w.check_and_record("S", 9, kWindowNow, kWindowNow + 10), std::nullopt);
  EXPECT_EQ(w.check_and_record("t", 9, kWindowNow, kWindowNow + 10), std::nullopt);
}

TEST(ReplayWindow, KeepsTheLast1024NoncesPerSigner) {
  ReplayWindow w;
  for (uint64_t n = 0; n < 1025; ++n) ASSERT_EQ(w.check_and_record("s", n, kWindowNow, kWindowNow), std::nullopt) << n;
  EXPECT_EQ(w.check_and_record("s", 0, kWindowNow, kWindowNow), std::nullopt);  // forgotten, fresh: accepted
  EXPECT_EQ(w.check_and_record("s", 2, kWindowNow, kWindowNow), E::kReplayedNonce);
}

TEST(ReplayWindow, SilentSignersAreForgottenWithoutLettingReplaysIn) {
  ReplayWindow w;
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(w.check_and_record("s" + std::to_string(i), 1, kWindowNow, kWindowNow), std::nullopt);
  EXPECT_EQ(w.signer_count(), 1000u);
  // Past their age limit, the same envelopes are refused by the clock...
  EXPECT_EQ(w.check_and_record("s0", 1, kWindowNow, kWindowNow + 30001), E::kExpiredTimestamp);
  // ...and the signers no longer take memory once a fresh envelope arrives.
  EXPECT_EQ(w.check_and_record("other", 1, kWindowNow + 30001, kWindowNow + 30001), std::nullopt);
  EXPECT_EQ(w.signer_count(), 1u);
  // A signer still within its window is kept.
  EXPECT_EQ(w.check_and_record("other", 1, kWindowNow + 30001, kWindowNow + 40000), E::kReplayedNonce);
}

}  // namespace replay_window_test
}  // namespace kovra::node
