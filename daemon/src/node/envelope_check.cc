/*
 * Signs payload bytes and checks signed envelopes. Both directions hash the canonical payload and
 * build the same message text, so a change to signing_message or to the hash form invalidates
 * signatures already made. check_envelope returns nothing for a valid envelope. It works in a
 * different order from the one it reports in: decoding and comparison results are kept in flags,
 * the strict verification is tried, and the error is picked afterwards.
 */
#include "node/envelope_check.h"

#include <algorithm>
#include <array>

#include "core/ed25519.h"
#include "core/hex.h"
#include "core/sha256.h"

namespace kovra::node {

std::string_view signed_envelope_error_text(SignedEnvelopeError e) {
  switch (e) {
    case SignedEnvelopeError::kInvalidSignerPublicKey:
      return "invalid signer public key";
    case SignedEnvelopeError::kSignatureVerificationFailed:
      return "signature verification failed";
    case SignedEnvelopeError::kPayloadHashMismatch:
      return "payload hash mismatch";
    case SignedEnvelopeError::kReplayedNonce:
      return "replayed nonce";
    case SignedEnvelopeError::kExpiredTimestamp:
      return "expired timestamp";
    case SignedEnvelopeError::kUnknownSignerKey:
      return "unknown signer key";
    case SignedEnvelopeError::kPowChallengeNotCompleted:
      // Leaves the switch for the shared return below, so the function returns a text on every
      // path.
      break;
  }
  return "PoW challenge not completed";
}

std::string signing_message(std::string_view signer_pubkey_hex, uint64_t nonce, u128 timestamp_ms,
                            std::string_view payload_hash_hex) {
  std::string m(signer_pubkey_hex);
  m += '|';
  m += std::to_string(nonce);
  m += '|';
  m += u128_to_string(timestamp_ms);
  m += '|';
  m += payload_hash_hex;
  return m;
}

std::string payload_hash_hex_of(std::string_view canonical_payload) { return sha256_hex(canonical_payload); }

std::optional<SignedEnvelopeError> check_envelope(const EnvelopeFields& e, std::string_view canonical_payload) {
  Result<std::vector<uint8_t>> key_bytes = hex_decode(e.signer_pubkey_hex);
  ed25519::PublicKey key;
  // The size test must precede the copy, which would otherwise overrun the fixed array; 64 hex
  // digits give the 32 bytes needed.
  if (!key_bytes.ok() || key_bytes->size() != key.size()) return SignedEnvelopeError::kInvalidSignerPublicKey;
  std::copy(key_bytes->begin(), key_bytes->end(), key.begin());
  // Kept as a flag instead of returning at once, because a bad signer key has to be reported ahead
  // of a wrong hash.
  const bool hash_matches = payload_hash_hex_of(canonical_payload) == e.payload_hash_hex;

  Result<std::vector<uint8_t>> sig_bytes = hex_decode(e.signature_hex);
  // Zeroed so that taking R from its first 32 bytes reads defined values even when the signature
  // text did not decode.
  ed25519::Signature sig{};
  const bool sig_decodes = sig_bytes.ok() && sig_bytes->size() == sig.size();
  if (sig_decodes) std::copy(sig_bytes->begin(), sig_bytes->end(), sig.begin());
  std::array<uint8_t, 32> r;
  std::copy(sig.begin(), sig.begin() + 32, r.begin());
  const bool r_small = sig_decodes && ed25519::is_small_order(r);

  // Where every other check passes, the strict verification runs first: a
  // signature it accepts proves the key decompresses and is not of small
  // order, so the key's own check (a modular exponentiation, about as dear
  // as the verification) is left out. Anything it refuses goes through the
  // checks in their order, as before.
  std::string message;
  bool strictly_valid = false;
  if (hash_matches && sig_decodes && !r_small) {
    message = signing_message(e.signer_pubkey_hex, e.nonce, e.timestamp_ms, e.payload_hash_hex);
    strictly_valid = ed25519::verify_strict(key, message, sig);
  }
  if (strictly_valid) return std::nullopt;

  // A small-order key "signs" any message with R and S chosen by anyone.
  if (!ed25519::is_valid_public_key(key) || ed25519::is_small_order(key)) {
    return SignedEnvelopeError::kInvalidSignerPublicKey;
  }
  if (!hash_matches) return SignedEnvelopeError::kPayloadHashMismatch;
  if (!sig_decodes || r_small) return SignedEnvelopeError::kSignatureVerificationFailed;
  // Getting here means the hash matched, the signature decoded and R was not of small order, so
  // message was filled in above. If a new early case lets those flags be false here, an empty
  // message would be checked. A kValid verdict still accepts the envelope.
  if (ed25519::verify_refused_by_strict(key, message, sig) != ed25519::Verdict::kValid) {
    return SignedEnvelopeError::kSignatureVerificationFailed;
  }
  return std::nullopt;
}

// The hash and signer texts made here go into the signed message exactly as returned; altering
// their case afterwards makes the check fail.
EnvelopeSignature sign_canonical(const NodeSigningKey& key, uint64_t nonce, u128 timestamp_ms,
                                 std::string_view canonical_payload) {
  EnvelopeSignature s;
  s.signer_pubkey_hex = wallet_address_from_key(key);
  s.payload_hash_hex = payload_hash_hex_of(canonical_payload);
  ed25519::Signature sig =
      ed25519::sign(key.seed, signing_message(s.signer_pubkey_hex, nonce, timestamp_ms, s.payload_hash_hex));
  s.signature_hex = hex_encode(sig);
  return s;
}

}  // namespace kovra::node
