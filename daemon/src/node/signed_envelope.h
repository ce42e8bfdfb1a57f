#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/error.h"
#include "node/envelope_check.h"
#include "node/replay_window.h"
#include "node/signing_key.h"
#include "codec/json/record.h"
#include "wire/signed_envelope.h"

// Signing and verifying typed envelopes. A payload's canonical bytes are
// its compact JSON written back from the decoded record (never the
// received text), so any payload record with a JSON schema works here.
namespace kovra::node {

// Lowercase hex SHA-256 of the payload's canonical JSON.
template <class Payload>
std::string payload_hash_hex(const Payload& payload) {
  return payload_hash_hex_of(json::write_json_compact(payload));
}

// Signs payload with the node key; cannot fail. The caller picks the
// nonce and reads the timestamp from its clock.
template <class Payload>
wire::SignedEnvelope<Payload> sign_envelope(Payload payload, const NodeSigningKey& key, uint64_t nonce,
                                            u128 timestamp_ms) {
  EnvelopeSignature s = sign_canonical(key, nonce, timestamp_ms, json::write_json_compact(payload));
  wire::SignedEnvelope<Payload> e;
  e.signer_pubkey_hex = std::move(s.signer_pubkey_hex);
  e.nonce = nonce;
  e.timestamp_ms = timestamp_ms;
  e.payload = std::move(payload);
  e.payload_hash_hex = std::move(s.payload_hash_hex);
  e.signature_hex = std::move(s.signature_hex);
  return e;
}

template <class Payload>
std::optional<SignedEnvelopeError> check_signed_envelope(const wire::SignedEnvelope<Payload>& e) {
  return check_envelope(EnvelopeFields{e.signer_pubkey_hex, e.nonce, e.timestamp_ms, e.payload_hash_hex, e.signature_hex},
                        json::write_json_compact(e.payload));
}

// The checks of a signed control-API request: signer key, payload hash,
// signature. Neither timestamp nor nonce is looked at here. The error's
// message is the kind's text ("payload hash mismatch", ...).
template <class Payload>
Status verify_signed_request(const wire::SignedEnvelope<Payload>& e) {
  if (auto err = check_signed_envelope(e)) return Error(std::string(signed_envelope_error_text(*err)));
  return ok_status();
}

// The checks of a signed gossip envelope: those of a request, then the
// replay window's freshness and nonce checks (the nonce is recorded on
// success only). The caller holds the window's lock for the whole call.
template <class Payload>
std::optional<SignedEnvelopeError> verify_gossip_envelope(ReplayWindow& window, const wire::SignedEnvelope<Payload>& e,
                                                          u128 now_ms) {
  if (auto err = check_signed_envelope(e)) return err;
  return window.check_and_record(e.signer_pubkey_hex, e.nonce, e.timestamp_ms, now_ms);
}

template <class Payload>
std::optional<SignedEnvelopeError> verify_gossip_envelope(ReplayWindow& window, const wire::SignedEnvelope<Payload>& e) {
  return verify_gossip_envelope(window, e, kovra::now_ms());
}

}  // namespace kovra::node
