#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/int128.h"
#include "node/envelope_check.h"

namespace kovra::node {

// Guards gossip envelopes against replays and stale messages: a timestamp
// at most 5 s ahead of the clock and at most 30 s old, and per signer text
// (exactly as received, so letter case matters) the last 1024 accepted
// nonces, none accepted twice. Not synchronised: the owner holds a lock
// around each check.
//
// A signer whose newest accepted timestamp is more than max_age_ms old is
// forgotten (swept at most once a second), so signers cannot grow memory
// without bound. This changes no outcome for a replayed envelope: every
// nonce such a signer recorded came with a timestamp that now fails the
// age check anyway. Only a fresh signature by the signer itself, over an
// old nonce after 30 s of silence, is accepted again.
class ReplayWindow {
 public:
  static constexpr u128 kMaxAgeMs = 30000;
  static constexpr u128 kMaxFutureSkewMs = 5000;
  static constexpr size_t kMaxNoncesPerSigner = 1024;

  ReplayWindow() = default;

  // The freshness and replay checks (run after the signature checks):
  // kExpiredTimestamp or kReplayedNonce, or none after recording nonce.
  // A refused envelope changes nothing.
  std::optional<SignedEnvelopeError> check_and_record(const std::string& signer_pubkey_hex, uint64_t nonce,
                                                      u128 timestamp_ms, u128 now_ms);

  size_t signer_count() const { return signers_.size(); }

 private:
  struct Signer {
    std::deque<uint64_t> nonces;  // oldest first
    u128 newest_timestamp_ms = 0;
  };
  void sweep(u128 now_ms);

  std::unordered_map<std::string, Signer> signers_;
  u128 last_sweep_ms_ = 0;
};

}  // namespace kovra::node
