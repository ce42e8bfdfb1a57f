#include "node/signer_nonces.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kovra::node {
namespace signer_nonces_test {

constexpr u128 kT0 = 1'700'000'000'000;

std::string signer(const std::string& prefix, int i) { return prefix + "-" + std::to_string(i); }

// A signer the table holds is judged by its nonce alone: stamps far in the
// past, or below the watermark of forgotten signers, change nothing. Only
// a stamp more than 5 s ahead is refused, for every signer, and a signer
// that was forgotten and came back with a new sequence cannot have its
// envelopes from before admitted again by their higher nonces.
TEST(SignerNonceTable, ASignerInTheTableKeepsTheNonceRule) {
  SignerNonceTable t(3);
  u128 now = kT0;
  struct Step {
    const char* what;
    std::string signer;
    uint64_t nonce;
    u128 stamp;
    bool admitted;
  };
  const std::string a = "alice", upper_a = "ALICE";
  const Step before[] = {
      {"nonce 0 is never fresh", a, 0, kT0, false},
      {"a first nonce of 5, stamped at the epoch's start", a, 5, 1, true},
      {"a lower nonce", a, 3, kT0, false},
      {"the same nonce", a, 5, kT0, false},
      {"a higher one with an older stamp", a, 6, 0, true},
      {"the same key in other letters is another signer", upper_a, 9, kT0, true},
      {"a stamp just past the bound ahead", a, 7, kT0 + 5001, false},
      {"the refusal used no nonce up; at the bound", a, 7, kT0 + 5000, true},
  };
  for (const Step& s : before) {
    EXPECT_EQ(t.check_and_record(s.signer, s.nonce, s.stamp, now), s.admitted) << s.what;
  }
  EXPECT_EQ(t.last_nonce(a), 7u);
  EXPECT_EQ(t.last_nonce(upper_a), 9u);
  EXPECT_FALSE(t.watermark());

  // A third signer fills the table; time passes beyond alice's stamp and a
  // fourth forgets the one used longest ago (ALICE), setting the watermark.
  ASSERT_TRUE(t.check_and_record("carol", 1, kT0, now));
  now += 10'000;
  ASSERT_TRUE(t.check_and_record("dave", 1, now, now));
  EXPECT_EQ(t.size(), 3u);
  EXPECT_FALSE(t.last_nonce(upper_a));
  ASSERT_TRUE(t.watermark());
  EXPECT_EQ(*t.watermark(), kT0);

  const Step after[] = {
      {"alice, held since before, with a stamp below the watermark", a, 8, 2, true},
      {"alice's stale nonce stays stale", a, 8, now, false},
      {"ALICE's admitted envelope, sent again", upper_a, 9, kT0, false},
      {"ALICE back with a new sequence from 1", upper_a, 1, now, true},
      {"ALICE's old envelope, now that ALICE is held again", upper_a, 9, kT0, false},
      {"ALICE's next envelope", upper_a, 2, now, true},
      {"a newcomer stamped at the watermark", "erin", 1, kT0, false},
      {"a newcomer stamped with the clock", "erin", 1, now, true},
      {"a newcomer still needs a nonce above 0", "frank", 0, now + 1, false},
      {"the top nonce ends a sequence", a, UINT64_MAX, now, true},
      {"and nothing follows it", a, UINT64_MAX, now, false},
  };
  for (const Step& s : after) {
    EXPECT_EQ(t.check_and_record(s.signer, s.nonce, s.stamp, now), s.admitted) << s.what;
  }
  EXPECT_EQ(t.size(), 3u);
  EXPECT_EQ(t.last_nonce(a), UINT64_MAX);
  EXPECT_EQ(t.last_nonce(upper_a), 2u);
  EXPECT_LE(*t.watermark(), now);

  now += 1;
  const std::string longest(64, 'k');
  EXPECT_TRUE(t.check_and_record(longest, 1, now, now));
  EXPECT_EQ(t.last_nonce(longest), 1u);
  EXPECT_FALSE(t.check_and_record(longest + "k", 1, now, now)) << "no verified key is longer";
}

// Floods of self-made keys, each key used once, at two rates: one new key
// a millisecond (the table turns over far faster than the 5 s a stamp may
// run ahead) and one every 200 ms. Whatever the flood's stamps, the table
// stays at its size, the watermark never passes the clock, a newcomer
// stamped with the clock is admitted all along, and no envelope admitted
// before (the flood's own first one included, stamped ahead) gets in
// again once its signer is forgotten.
TEST(SignerNonceTable, FloodsOfNewKeysStayAtTheCapAndLetNoReplayIn) {
  struct Case {
    const char* what;
    bool absolute;  // the flood's stamp is `stamp`, else now + `stamp`
    int64_t stamp;
    u128 step_ms;
  };
  const Case cases[] = {
      {"stamped at the epoch's start, fast", true, 1, 1},
      {"stamped an hour ago, fast", false, -3'600'000, 1},
      {"stamped with the clock, fast", false, 0, 1},
      {"stamped as far ahead as allowed, fast", false, 5000, 1},
      {"stamped with the clock, slow", false, 0, 200},
      {"stamped as far ahead as allowed, slow", false, 5000, 200},
      {"stamped nearly as far ahead, slow", false, 4999, 200},
      {"stamped as far ahead as allowed, turning the table over in about 5 s", false, 5000, 79},
  };
  constexpr size_t kCap = 64;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SignerNonceTable t(kCap);
    u128 now = kT0;
    auto flood_stamp = [&] { return c.absolute ? u128(c.stamp) : u128(int64_t(now) + c.stamp); };
    ASSERT_TRUE(t.check_and_record("honest-0", 1, now, now));
    const u128 first_flood_stamp = flood_stamp();
    ASSERT_TRUE(t.check_and_record(signer("flood", 0), 1, first_flood_stamp, now));
    int honest = 1;
    for (int i = 1; i < 2000; ++i) {
      now += c.step_ms;
      t.check_and_record(signer("flood", i), 1, flood_stamp(), now);
      ASSERT_LE(t.size(), kCap);
      if (t.watermark()) {
        ASSERT_LT(*t.watermark(), now) << "at flood key " << i;
      }
      if (i % 50 == 0) {
        ASSERT_TRUE(t.check_and_record(signer("honest", honest), 1, now, now)) << "at flood key " << i;
        ++honest;
      }
    }
    EXPECT_EQ(t.size(), kCap);
    now += c.step_ms;
    EXPECT_FALSE(t.last_nonce("honest-0"));
    EXPECT_FALSE(t.check_and_record("honest-0", 1, kT0, now)) << "the first honest envelope again";
    EXPECT_FALSE(t.check_and_record(signer("flood", 0), 1, first_flood_stamp, now)) << "the flood's first again";
    EXPECT_FALSE(t.check_and_record(signer("honest", 1), 1, kT0 + 50 * c.step_ms, now));
    // A signer that goes on stamping with its clock goes on being admitted,
    // and its last envelope stays refused.
    for (int i = 0; i < 200; ++i) {
      now += c.step_ms;
      t.check_and_record(signer("flood-late", i), 1, flood_stamp(), now);
      if (i % 10 == 0) {
        ASSERT_TRUE(t.check_and_record("late", 1 + i, now, now)) << i;
      }
    }
    EXPECT_FALSE(t.check_and_record("late", 191, now - 9 * c.step_ms, now));
    EXPECT_EQ(t.size(), kCap);
  }
}

// The index under churn: every signer held is found with its own nonce,
// every forgotten one is gone, and the one kept in use stays. Thousands of
// keys through a small table wrap the probe runs and shift them back on
// each removal.
TEST(SignerNonceTable, TheIndexFindsExactlyTheSignersHeld) {
  constexpr int kCap = 64, kKeys = 5000;
  SignerNonceTable t(kCap);
  u128 now = kT0;
  uint64_t keeper_nonce = 0;
  for (int i = 0; i < kKeys; ++i) {
    now += 1;
    ASSERT_TRUE(t.check_and_record(signer("k", i), 1000 + i, now, now)) << i;
    if (i % 16 == 0) {
      ASSERT_TRUE(t.check_and_record("keeper", ++keeper_nonce, now, now));
    }
    if (i % 97 == 0 || i == kKeys - 1) {
      // The keeper and the newest kCap - 1 keys, nothing older.
      EXPECT_EQ(t.last_nonce("keeper"), keeper_nonce);
      const int held = std::min(i + 1, kCap - 1);
      for (int j = 0; j <= i; ++j) {
        const auto got = t.last_nonce(signer("k", j));
        if (j > i - held) {
          ASSERT_EQ(got, uint64_t(1000 + j)) << "key " << j << " after " << i;
        } else {
          ASSERT_FALSE(got) << "key " << j << " after " << i;
        }
      }
    }
  }
  EXPECT_EQ(t.size(), size_t(kCap));
}

}  // namespace signer_nonces_test
}  // namespace kovra::node
