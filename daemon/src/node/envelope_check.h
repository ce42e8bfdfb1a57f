#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/int128.h"
#include "node/signing_key.h"

// The signing rules of signed envelopes over a payload's canonical bytes.
// The typed layer (signed_envelope.h) writes a payload's canonical JSON and
// calls these; nothing here knows the payload types.
namespace kovra::node {

enum class SignedEnvelopeError {
  kInvalidSignerPublicKey = 0,
  kSignatureVerificationFailed = 1,
  kPayloadHashMismatch = 2,
  kReplayedNonce = 3,
  kExpiredTimestamp = 4,
  kUnknownSignerKey = 5,
  kPowChallengeNotCompleted = 6,
};

// "invalid signer public key", "signature verification failed", ...
std::string_view signed_envelope_error_text(SignedEnvelopeError e);

// signer + "|" + nonce + "|" + timestamp + "|" + hash, numbers in decimal.
std::string signing_message(std::string_view signer_pubkey_hex, uint64_t nonce, u128 timestamp_ms,
                            std::string_view payload_hash_hex);

// Lowercase hex SHA-256 of the canonical bytes.
std::string payload_hash_hex_of(std::string_view canonical_payload);

// The envelope's own fields, as received.
struct EnvelopeFields {
  std::string_view signer_pubkey_hex;
  uint64_t nonce = 0;
  u128 timestamp_ms = 0;
  std::string_view payload_hash_hex;
  std::string_view signature_hex;
};

// Signer key (hex of 32 bytes that decode to a curve point not of small
// order), then the payload hash (case-sensitive text comparison), then the
// signature text (hex of 64 bytes), then the signature (R not of small
// order) over the signing message built from the envelope's own texts. The
// first failure is returned.
std::optional<SignedEnvelopeError> check_envelope(const EnvelopeFields& envelope,
                                                  std::string_view canonical_payload);

// What signing adds to a payload.
struct EnvelopeSignature {
  std::string signer_pubkey_hex;  // lowercase wallet address
  std::string payload_hash_hex;
  std::string signature_hex;      // lowercase, 128 characters
};

EnvelopeSignature sign_canonical(const NodeSigningKey& key, uint64_t nonce, u128 timestamp_ms,
                                 std::string_view canonical_payload);

}  // namespace kovra::node
