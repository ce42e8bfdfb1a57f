#include "node/pow.h"

#include <gtest/gtest.h>

#include "core/hex.h"

namespace kovra::node {
namespace pow_test {

constexpr u128 kNow = 1700000000000;

// Finds a nonce whose digest has at least `bits` (or, with exact, exactly
// fewer than `bits`) leading zero bits.
uint64_t solve(const PowChallenge& c, unsigned bits, bool below = false) {
  std::vector<uint8_t> bytes = hex_decode(c.challenge_bytes_hex).value();
  for (uint64_t n = 0;; ++n) {
    unsigned z = leading_zero_bits(pow_digest(bytes, n));
    if (below ? z < bits : z >= bits) return n;
  }
}

std::string digest_hex(const PowChallenge& c, uint64_t nonce) {
  return hex_encode(pow_digest(hex_decode(c.challenge_bytes_hex).value(), nonce));
}

TEST(Pow, LeadingZeroBits) {
  Sha256Digest d{};
  EXPECT_EQ(leading_zero_bits(d), 256u);
  d[2] = 0x1F;
  EXPECT_EQ(leading_zero_bits(d), 19u);
  d[0] = 0x80;
  EXPECT_EQ(leading_zero_bits(d), 0u);
}

TEST(Pow, DigestIsOfChallengeThenLittleEndianNonce) {
  std::vector<uint8_t> challenge(32, 0xAB);
  std::vector<uint8_t> joined = challenge;
  for (uint8_t b : {0x01, 0x02, 0, 0, 0, 0, 0, 0x80}) joined.push_back(b);
  EXPECT_EQ(pow_digest(challenge, 0x8000000000000201ull), sha256(joined));
}

TEST(Pow, DifficultyFollowsReportedHardware) {
  PowState s;
  const std::pair<uint32_t, uint8_t> cases[] = {{0, 12}, {3, 12}, {4, 16}, {7, 16}, {8, 20}, {64, 20}};
  for (const auto& [threads, difficulty] : cases) {
    PowChallenge c = s.issue_challenge("p", threads, 60000, true, kNow);
    EXPECT_EQ(c.difficulty, difficulty) << threads;
    EXPECT_EQ(c.issued_at_ms, kNow);
    EXPECT_EQ(c.expires_at_ms - c.issued_at_ms, 60000u);
    EXPECT_TRUE(c.accepts_captcha_bypass);
    EXPECT_EQ(c.challenge_bytes_hex.size(), 64u);
    EXPECT_EQ(c.challenge_bytes_hex, hex_encode(hex_decode(c.challenge_bytes_hex).value()));  // lowercase
  }
  EXPECT_EQ(s.open_challenges(), 1u);
}

TEST(Pow, SolvingConsumesTheChallenge) {
  PowState s;
  PowChallenge c = s.issue_challenge("peer", 2, 60000, false, kNow);
  uint64_t weak = solve(c, c.difficulty, /*below=*/true);
  EXPECT_EQ(s.verify_solution("peer", weak, digest_hex(c, weak), kNow), PowVerifyOutcome::kInsufficientDifficulty);
  uint64_t good = solve(c, c.difficulty);
  std::string upper = digest_hex(c, good);
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(s.verify_solution("peer", good, upper, kNow), PowVerifyOutcome::kHashMismatch);
  EXPECT_EQ(s.verify_solution("peer", good, digest_hex(c, good + 1), kNow), PowVerifyOutcome::kHashMismatch);
  EXPECT_EQ(s.verify_solution("stranger", good, digest_hex(c, good), kNow), PowVerifyOutcome::kNoChallenge);
  EXPECT_EQ(s.verify_solution("peer", good, digest_hex(c, good), kNow + 60000), PowVerifyOutcome::kOk);
  EXPECT_EQ(s.verified_clients(), 1u);
  EXPECT_EQ(s.verify_solution("peer", good, digest_hex(c, good), kNow + 60000), PowVerifyOutcome::kNoChallenge);
}

TEST(Pow, NewChallengeReplacesTheOld) {
  PowState s;
  PowChallenge first = s.issue_challenge("peer", 2, 60000, false, kNow);
  uint64_t n = solve(first, first.difficulty);
  s.issue_challenge("peer", 2, 60000, false, kNow);
  EXPECT_EQ(s.verify_solution("peer", n, digest_hex(first, n), kNow), PowVerifyOutcome::kHashMismatch);
}

TEST(Pow, ExpiredChallengeIsRemoved) {
  PowState s;
  PowChallenge c = s.issue_challenge("peer", 2, 60000, false, kNow);
  uint64_t n = solve(c, c.difficulty);
  EXPECT_EQ(s.verify_solution("peer", n, digest_hex(c, n), kNow + 60001), PowVerifyOutcome::kExpired);
  EXPECT_EQ(s.verify_solution("peer", n, digest_hex(c, n), kNow + 60001), PowVerifyOutcome::kNoChallenge);
}

TEST(Pow, AbandonedChallengesAndOldVerificationsAreSwept) {
  PowState s;
  for (int i = 0; i < 500; ++i) s.issue_challenge("client" + std::to_string(i), 2, 60000, false, kNow);
  EXPECT_EQ(s.open_challenges(), 500u);
  // Within the grace after expiry a late solution still hears "expired".
  EXPECT_EQ(s.verify_solution("client0", 0, "", kNow + 60000 + PowState::kExpiredGraceMs), PowVerifyOutcome::kExpired);
  EXPECT_EQ(s.open_challenges(), 499u);
  s.issue_challenge("late", 2, 60000, false, kNow + 61001 + PowState::kExpiredGraceMs);
  EXPECT_EQ(s.open_challenges(), 1u);
}

TEST(Pow, ChallengesPerClientIdAreCappedOldestFirst) {
  PowState s;
  PowChallenge first = s.issue_challenge("client0", 2, 60000, false, kNow);
  // A re-issue moves a client to the young end, so client0 outlives client1.
  for (size_t i = 1; i < PowState::kMaxChallenges; ++i) {
    s.issue_challenge("client" + std::to_string(i), 2, 60000, false, kNow + i);
  }
  first = s.issue_challenge("client0", 2, 60000, false, kNow + PowState::kMaxChallenges);
  PowChallenge last = s.issue_challenge("newcomer", 2, 60000, false, kNow + PowState::kMaxChallenges + 1);
  EXPECT_EQ(s.open_challenges(), PowState::kMaxChallenges);
  EXPECT_EQ(s.verify_solution("client1", 0, "", kNow + PowState::kMaxChallenges + 1), PowVerifyOutcome::kNoChallenge);
  for (auto [id, c] : {std::pair{"client0", first}, std::pair{"newcomer", last}}) {
    uint64_t n = solve(c, c.difficulty);
    EXPECT_EQ(s.verify_solution(id, n, digest_hex(c, n), kNow + PowState::kMaxChallenges + 1), PowVerifyOutcome::kOk)
        << id;
  }
  EXPECT_EQ(s.verified_clients(), 2u);
}

}  // namespace pow_test
}  // namespace kovra::node
