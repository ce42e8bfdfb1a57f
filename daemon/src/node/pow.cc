/*
 * Hands out proof-of-work challenges and checks the answers: SHA-256 over the challenge bytes and
 * a nonce must begin with enough zero bits. A client has at most one open challenge, which a right
 * answer uses up and turns into a verified entry with an end time. Both maps have an index ordered
 * by time beside them, used to drop the oldest entries when full, and the forget functions keep
 * map and index in step. Issuing and verifying both start with sweep, which clears out old
 * entries.
 */
#include "node/pow.h"

#include <algorithm>
#include <array>
#include <iterator>

#include "core/clock.h"
#include "core/hex.h"
#include "node/backup_crypto.h"

namespace kovra::node {

Sha256Digest pow_digest(std::span<const uint8_t> challenge, uint64_t nonce) {
  Sha256 h;
  h.update(challenge);
  std::array<uint8_t, 8> le;
  // Lowest byte first whatever the machine: nonce 258 is hashed as 02 01 and six zero bytes.
  for (size_t i = 0; i < 8; ++i) le[i] = static_cast<uint8_t>(nonce >> (8 * i));
  h.update(le);
  return h.finish();
}

unsigned leading_zero_bits(const Sha256Digest& digest) {
  for (size_t i = 0; i < digest.size(); ++i) {
    uint8_t b = digest[i];
    if (b == 0) continue;
    unsigned n = 0;
    while ((b & 0x80) == 0) {
      b = static_cast<uint8_t>(b << 1);
      ++n;
    }
    // A digest starting 00 1f gives 8 for the zero byte plus 3 for 1f, so 11.
    return static_cast<unsigned>(8 * i) + n;
  }
  return 256;
}

Result<std::vector<uint8_t>> decode_challenge_hex(std::string_view text) { return hex_decode(text); }

PowChallenge PowState::issue_challenge(const std::string& client_id, uint32_t hardware_concurrency,
                                       u128 lifetime_ms, bool accepts_captcha_bypass, u128 now) {
  sweep(now);
  // More threads get a harder puzzle: 6 threads and a bump of 2 give 16 + 8 = 24 bits, while 8
  // threads and a bump of 3 give 32, cut to 28.
  unsigned base = hardware_concurrency < 4 ? 12 : hardware_concurrency < 8 ? 16 : 20;
  unsigned bump = std::min(255u, 4u * difficulty_bump_);
  unsigned difficulty = std::min(28u, std::min(255u, base + bump));
  Open open;
  random_bytes(open.bytes);
  open.issued_at_ms = now;
  open.expires_at_ms = now + lifetime_ms;
  // Tells apart entries with the same millisecond, which would otherwise share an index key.
  open.order = next_order_++;
  open.difficulty = static_cast<uint8_t>(difficulty);
  const ClientKey key = sha256(client_id);
  // The client's old challenge goes first, so that replacing it does not push out another client's
  // when the map is full.
  if (auto old = challenges_.find(key); old != challenges_.end()) forget_challenge(old);
  while (challenges_.size() >= kMaxChallenges && !challenges_by_issue_.empty()) {
    forget_challenge(challenges_.find(*challenges_by_issue_.begin()->second));
  }
  auto [it, inserted] = challenges_.emplace(key, open);
  // The index points at the key stored inside the map, so it must not outlive the map entry.
  challenges_by_issue_.emplace(AgeKey{now, open.order}, &it->first);

  PowChallenge c;
  c.challenge_bytes_hex = hex_encode(open.bytes);
  c.difficulty = open.difficulty;
  c.issued_at_ms = now;
  c.expires_at_ms = open.expires_at_ms;
  // Answered, not kept: nothing checks it later.
  c.accepts_captcha_bypass = accepts_captcha_bypass;
  return c;
}

PowChallenge PowState::issue_challenge(const std::string& client_id, uint32_t hardware_concurrency,
                                       u128 lifetime_ms, bool accepts_captcha_bypass) {
  return issue_challenge(client_id, hardware_concurrency, lifetime_ms, accepts_captcha_bypass, now_ms());
}

PowVerifyOutcome PowState::verify_solution(const std::string& client_id, uint64_t nonce,
                                           std::string_view hash_hex, u128 now) {
  sweep(now);
  const ClientKey key = sha256(client_id);
  auto it = challenges_.find(key);
  if (it == challenges_.end()) return PowVerifyOutcome::kNoChallenge;
  // An answer at the very millisecond of expiry still counts.
  if (it->second.expires_at_ms < now) {
    forget_challenge(it);
    return PowVerifyOutcome::kExpired;
  }
  Sha256Digest digest = pow_digest(it->second.bytes, nonce);
  // Compared as text, so the client must write the hash just as hex_encode does. A wrong answer
  // leaves the challenge open for another try.
  if (hex_encode(digest) != hash_hex) return PowVerifyOutcome::kHashMismatch;
  if (leading_zero_bits(digest) < it->second.difficulty) return PowVerifyOutcome::kInsufficientDifficulty;
  // Removed on success, so the same solution cannot be used twice.
  forget_challenge(it);
  mark_verified(key, now + kVerifiedTtlMs);
  return PowVerifyOutcome::kOk;
}

PowVerifyOutcome PowState::verify_solution(const std::string& client_id, uint64_t nonce,
                                           std::string_view hash_hex) {
  return verify_solution(client_id, nonce, hash_hex, now_ms());
}

void PowState::sweep(u128 now) {
  // Runs at most once a second, but at once if the clock went back: after a sweep at 5000, 5999 is
  // skipped while 6000 and 4999 both run.
  if (now < last_sweep_ms_ + 1000 && now >= last_sweep_ms_) return;
  last_sweep_ms_ = now;
  for (auto it = challenges_.begin(); it != challenges_.end();) {
    // Taken beforehand, because forget_challenge makes it invalid.
    auto next = std::next(it);
    // Expired challenges stay for the grace time so that a late answer gets kExpired and not
    // kNoChallenge.
    if (it->second.expires_at_ms + kExpiredGraceMs < now) forget_challenge(it);
    it = next;
  }
  // Ordered by end time, so the loop can stop at the first entry still valid.
  while (!verified_by_end_.empty() && verified_by_end_.begin()->first.first < now) {
    forget_verified(verified_.find(*verified_by_end_.begin()->second));
  }
}

void PowState::forget_challenge(OpenMap::iterator it) {
  // The index entry goes first, since its key is built from the map entry erased next.
  challenges_by_issue_.erase(AgeKey{it->second.issued_at_ms, it->second.order});
  challenges_.erase(it);
}

void PowState::forget_verified(VerifiedMap::iterator it) {
  verified_by_end_.erase(AgeKey{it->second.until_ms, it->second.order});
  verified_.erase(it);
}

void PowState::mark_verified(const ClientKey& key, u128 until_ms) {
  if (auto old = verified_.find(key); old != verified_.end()) forget_verified(old);
  // When full, the entry that would end soonest makes room.
  while (verified_.size() >= kMaxVerified && !verified_by_end_.empty()) {
    forget_verified(verified_.find(*verified_by_end_.begin()->second));
  }
  const Verified entry{until_ms, next_order_++};
  auto [it, inserted] = verified_.emplace(key, entry);
  verified_by_end_.emplace(AgeKey{until_ms, entry.order}, &it->first);
}

}  // namespace kovra::node
