#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "api/app_state.h"
#include "node/envelope_check.h"
#include "codec/json/record.h"
#include "codec/json/value.h"
#include "wire/signed_envelope.h"

namespace kovra::api {

// True when `nonce` is above the signer's last accepted nonce; it is then
// stored as the last one. False leaves the table unchanged. So 0 is never
// accepted, and one sequence spans every signed route. The table keeps a
// bounded number of signers: a signer it does not hold also needs a stamp
// above the newest one of the signers it forgot, and no stamp may be more
// than 5 s ahead of the clock (SignerNonceTable).
boost::asio::awaitable<bool> check_request_nonce(const runtime::Shared<NonceTable>& table,
                                                 std::string_view signer, uint64_t nonce, u128 timestamp_ms);

// Feeds one signature outcome to the alert manager's detector; logs
// "alert triggered" when it fires.
void record_signature_result(const AppState& state, bool ok);

// What one signed request brings to the admission.
struct AdmissionTicket {
  std::string signer_pubkey_hex;
  uint64_t nonce = 0;
  u128 timestamp_ms = 0;
  // The text of the first failed envelope check, none when it verified.
  std::optional<std::string> verification_error;
  // Registry routes: the payload's node key and the route's mismatch text.
  std::optional<std::string> node_pubkey;
  std::string_view mismatch_text;
};

// The admission sequence: envelope check, signer identity (registry
// routes), nonce freshness, each booked in counters and detector; only a
// signer that names another node loses reputation (a stale nonce may be
// anyone's replay). Returns none when admitted, else the answer to send:
// {"detail": reason, "ok": false}.
boost::asio::awaitable<std::optional<json::JsonValue>> admit(const AppState& state, AdmissionTicket ticket);

// The envelope checks over the payload's canonical (compact) JSON: signer
// key, payload hash, signature; the first failure's text.
template <class Payload>
std::optional<std::string> verify_signed_request(const wire::SignedEnvelope<Payload>& envelope) {
  node::EnvelopeFields fields{envelope.signer_pubkey_hex, envelope.nonce, envelope.timestamp_ms,
                              envelope.payload_hash_hex, envelope.signature_hex};
  auto failed = node::check_envelope(fields, json::write_json_compact(envelope.payload));
  if (!failed) return std::nullopt;
  return std::string(node::signed_envelope_error_text(*failed));
}

// Admission of POST "/signed/submit-draft" and "/signed/broadcast-work".
template <class Payload>
boost::asio::awaitable<std::optional<json::JsonValue>> admit_signed(const AppState& state,
                                                                   const wire::SignedEnvelope<Payload>& envelope) {
  // A named ticket: GCC 12 destroys brace-built temporaries in a co_await twice.
  AdmissionTicket ticket{envelope.signer_pubkey_hex, envelope.nonce, envelope.timestamp_ms,
                         verify_signed_request(envelope), std::nullopt, {}};
  co_return co_await admit(state, std::move(ticket));
}

// Admission of the four registry routes: the signer must also be the node
// the payload names, byte for byte.
template <class Payload>
boost::asio::awaitable<std::optional<json::JsonValue>> admit_registry(const AppState& state,
                                                                     const wire::SignedEnvelope<Payload>& envelope,
                                                                     std::string_view mismatch_text) {
  AdmissionTicket ticket{envelope.signer_pubkey_hex, envelope.nonce, envelope.timestamp_ms,
                         verify_signed_request(envelope), envelope.payload.node_pubkey, mismatch_text};
  co_return co_await admit(state, std::move(ticket));
}

}  // namespace kovra::api
