#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/int128.h"
#include "core/sha256.h"

// Proof-of-work challenges handed to control-API clients: a fresh random
// challenge per client, a difficulty from the client's reported hardware,
// and the check of a solution (SHA-256 of the challenge bytes followed by
// the little-endian nonce must start with `difficulty` zero bits).
namespace kovra::node {

// The values of one issued challenge, as answered to the client.
struct PowChallenge {
  std::string challenge_bytes_hex;  // 32 random bytes, lowercase hex
  uint8_t difficulty = 0;
  u128 issued_at_ms = 0;
  u128 expires_at_ms = 0;
  bool accepts_captcha_bypass = false;

  bool operator==(const PowChallenge&) const = default;
};

enum class PowVerifyOutcome {
  kOk = 0,
  kInsufficientDifficulty = 1,
  kHashMismatch = 2,
  kExpired = 3,
  kNoChallenge = 4,
};

// SHA-256 of challenge followed by the 8 little-endian bytes of nonce.
Sha256Digest pow_digest(std::span<const uint8_t> challenge, uint64_t nonce);

// Leading zero bits of the digest, 0 to 256.
unsigned leading_zero_bits(const Sha256Digest& digest);

// hex_decode: either letter case; odd length or a non-hex character fails.
Result<std::vector<uint8_t>> decode_challenge_hex(std::string_view text);

// The open challenges per client id. Not synchronised: the owner serialises
// calls (the node keeps it behind a mutex).
//
// Memory stays bounded by the rate of requests rather than growing for
// ever: challenges that expired more than kExpiredGraceMs ago and verified
// entries past their time are swept (at most once a second, on any call).
// Within the grace a late solution still gets kExpired; after it,
// kNoChallenge, which the route reports the same way (not ok).
//
// Anyone may ask for a challenge under any id, so the two maps are also
// capped: past kMaxChallenges the challenge issued longest ago gives way,
// past kMaxVerified the verification that runs out soonest.
class PowState {
 public:
  static constexpr u128 kVerifiedTtlMs = 3600000;
  static constexpr u128 kExpiredGraceMs = 60000;
  static constexpr size_t kMaxChallenges = 16384;
  static constexpr size_t kMaxVerified = 16384;

  PowState() = default;

  // Issues a new challenge for client_id (any text), replacing its earlier
  // one: difficulty 12 below 4 threads, 16 for 4 to 7, 20 from 8.
  PowChallenge issue_challenge(const std::string& client_id, uint32_t hardware_concurrency,
                               u128 lifetime_ms, bool accepts_captcha_bypass, u128 now_ms);
  PowChallenge issue_challenge(const std::string& client_id, uint32_t hardware_concurrency,
                               u128 lifetime_ms, bool accepts_captcha_bypass);

  // Checks in order: challenge present, not expired (removed when it is),
  // digest text equal (case-sensitive) to the digest of nonce, enough zero
  // bits. Ok consumes the challenge and marks the client verified.
  PowVerifyOutcome verify_solution(const std::string& client_id, uint64_t nonce, std::string_view hash_hex,
                                   u128 now_ms);
  PowVerifyOutcome verify_solution(const std::string& client_id, uint64_t nonce, std::string_view hash_hex);

  size_t open_challenges() const { return challenges_.size(); }
  size_t verified_clients() const { return verified_.size(); }

 private:
  // Clients are known by the SHA-256 of their id: an entry costs the same
  // whatever the id's length, and nobody can make two ids meet.
  using ClientKey = Sha256Digest;
  struct ClientKeyHash {
    size_t operator()(const ClientKey& key) const noexcept {
      size_t h = 0;
      for (size_t i = 0; i < sizeof(h); ++i) h = (h << 8) | key[i];
      return h;
    }
  };
  // (time, order of making): the issue of a challenge, the end of a
  // verification; the order breaks ties between equal times.
  using AgeKey = std::pair<u128, uint64_t>;
  // What an open challenge keeps: its bytes raw, the hex text is made for
  // the answer only.
  struct Open {
    std::array<uint8_t, 32> bytes{};
    u128 issued_at_ms = 0;
    u128 expires_at_ms = 0;
    uint64_t order = 0;
    uint8_t difficulty = 0;
  };
  struct Verified {
    u128 until_ms = 0;
    uint64_t order = 0;
  };
  using OpenMap = std::unordered_map<ClientKey, Open, ClientKeyHash>;
  using VerifiedMap = std::unordered_map<ClientKey, Verified, ClientKeyHash>;

  void sweep(u128 now_ms);
  void forget_challenge(OpenMap::iterator it);
  void forget_verified(VerifiedMap::iterator it);
  void mark_verified(const ClientKey& key, u128 until_ms);

  // The age indexes point at the keys inside the maps' nodes, which stay
  // put until their entry is erased.
  OpenMap challenges_;
  std::map<AgeKey, const ClientKey*> challenges_by_issue_;
  VerifiedMap verified_;
  std::map<AgeKey, const ClientKey*> verified_by_end_;
  uint64_t next_order_ = 0;
  uint8_t difficulty_bump_ = 0;
  u128 last_sweep_ms_ = 0;
};

}  // namespace kovra::node
