#include "node/replay_window.h"

#include <algorithm>

namespace kovra::node {

std::optional<SignedEnvelopeError> ReplayWindow::check_and_record(const std::string& signer, uint64_t nonce,
                                                                  u128 timestamp_ms, u128 now) {
  if (timestamp_ms > now + kMaxFutureSkewMs) return SignedEnvelopeError::kExpiredTimestamp;
  u128 age = timestamp_ms > now ? 0 : now - timestamp_ms;
  if (age > kMaxAgeMs) return SignedEnvelopeError::kExpiredTimestamp;
  sweep(now);
  Signer& s = signers_[signer];
  if (std::find(s.nonces.begin(), s.nonces.end(), nonce) != s.nonces.end()) {
    return SignedEnvelopeError::kReplayedNonce;
  }
  s.nonces.push_back(nonce);
  if (s.nonces.size() > kMaxNoncesPerSigner) s.nonces.pop_front();
  s.newest_timestamp_ms = std::max(s.newest_timestamp_ms, timestamp_ms);
  return std::nullopt;
}

void ReplayWindow::sweep(u128 now) {
  if (now < last_sweep_ms_ + 1000 && now >= last_sweep_ms_) return;
  last_sweep_ms_ = now;
  std::erase_if(signers_, [&](const auto& e) { return e.second.newest_timestamp_ms + kMaxAgeMs < now; });
}

}  // namespace kovra::node
