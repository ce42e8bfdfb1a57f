#pragma once

// The signed envelope around a payload record, as HTTP bodies and gossip
// messages carry it. The node only reads envelopes; signing and checking
// them belong to the admission checks.

#include <cstdint>
#include <string>

#include "core/int128.h"
#include "codec/json/record.h"

namespace kovra::wire {

template <class Payload>
struct SignedEnvelope {
  std::string signer_pubkey_hex;
  std::uint64_t nonce = 0;
  u128 timestamp_ms = 0;
  Payload payload{};
  std::string payload_hash_hex;
  std::string signature_hex;
};

template <class Payload>
constexpr auto json_schema(json::Tag<SignedEnvelope<Payload>>) {
  using E = SignedEnvelope<Payload>;
  using json::field;
  return json::record<E>("SignedEnvelope", field("signer_pubkey_hex", &E::signer_pubkey_hex),
                         field("nonce", &E::nonce), field("timestamp_ms", &E::timestamp_ms),
                         field("payload", &E::payload),
                         field("payload_hash_hex", &E::payload_hash_hex),
                         field("signature_hex", &E::signature_hex));
}

// The body of the signed control-API routes: {"envelope": {...}}.
template <class Payload>
struct SignedRequest {
  SignedEnvelope<Payload> envelope;
};

template <class Payload>
constexpr auto json_schema(json::Tag<SignedRequest<Payload>>) {
  using R = SignedRequest<Payload>;
  return json::record<R>("SignedRequest", json::field("envelope", &R::envelope));
}

}  // namespace kovra::wire
