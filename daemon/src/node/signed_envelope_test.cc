/*
 * Signs typed payloads with newly generated keys and checks what verification accepts and which
 * error each kind of tampering gives. Requests are checked without time or replay state. Gossip
 * envelopes also pass through a ReplayWindow, whose recorded nonces carry over between the steps
 * of that test.
 */
#include "node/signed_envelope.h"

#include <gtest/gtest.h>

#include "wire/registry_payloads.h"
#include "wire/work.h"

namespace kovra::node {
namespace signed_envelope_test {

using E = SignedEnvelopeError;
constexpr u128 kNow = 1700000000000;

wire::WorkResponse response() {
  wire::WorkResponse r;
  r.request_id = "req-1";
  r.peer_id = "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq";
  r.draft_tokens = {"a", "b"};
  r.latency_ms = 12.5f;
  r.created_at_ms = kNow;
  return r;
}

TEST(SignedEnvelope, SignedRegistrationVerifies) {
  NodeSigningKey key = generate_signing_key();
  wire::NodeRegistration reg{wallet_address_from_key(key), "gateway", 4, kNow};
  wire::SignedEnvelope<wire::NodeRegistration> e = sign_envelope(reg, key, 1, kNow);
  EXPECT_EQ(e.signer_pubkey_hex, wallet_address_from_key(key));
  EXPECT_EQ(e.payload_hash_hex, payload_hash_hex(reg));
  EXPECT_TRUE(verify_signed_request(e).ok());
}

TEST(SignedEnvelope, HashIsOfTheDecodedValuesNotTheReceivedText) {
  NodeSigningKey key = generate_signing_key();
  auto signed_one = sign_envelope(response(), key, 3, kNow);
  std::string text = json::write_json_pretty(signed_one);  // other spacing
  auto read_back = json::read_json_bytes<wire::SignedEnvelope<wire::WorkResponse>>(text);
  ASSERT_TRUE(read_back.ok()) << read_back.error().text();
  EXPECT_TRUE(verify_signed_request(*read_back).ok());

  auto changed = signed_one;
  // The stored hash still belongs to the two-token payload, so this stops at the hash check.
  changed.payload.draft_tokens.push_back("c");
  Status s = verify_signed_request(changed);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "payload hash mismatch");
  changed = signed_one;
  // The nonce is not part of the payload, so the hash still matches and the signature check fails
  // instead.
  changed.nonce = 4;
  EXPECT_EQ(verify_signed_request(changed).error().message(), "signature verification failed");
  changed = signed_one;
  changed.signer_pubkey_hex.pop_back();
  EXPECT_EQ(verify_signed_request(changed).error().message(), "invalid signer public key");
}

TEST(SignedEnvelope, GossipChecksFreshnessAndReplays) {
  NodeSigningKey key = generate_signing_key();
  ReplayWindow window;
  auto e = sign_envelope(response(), key, 10, kNow);
  EXPECT_EQ(verify_gossip_envelope(window, e, kNow), std::nullopt);
  // One second later the envelope is still fresh, so the repeated nonce is the cause.
  EXPECT_EQ(verify_gossip_envelope(window, e, kNow + 1000), E::kReplayedNonce);
  // Nonces 11 and 12 are unused, so this refusal and the next come from the stamps: 30001 ms old
  // and 5001 ms ahead.
  auto stale = sign_envelope(response(), key, 11, kNow - 30001);
  EXPECT_EQ(verify_gossip_envelope(window, stale, kNow), E::kExpiredTimestamp);
  auto ahead = sign_envelope(response(), key, 12, kNow + 5001);
  EXPECT_EQ(verify_gossip_envelope(window, ahead, kNow), E::kExpiredTimestamp);
  // A bad signature is refused before the window and records nothing.
  auto forged = sign_envelope(response(), key, 13, kNow);
  // The signature covers the timestamp; a shift of 1 ms would still be fresh.
  forged.timestamp_ms += 1;
  EXPECT_EQ(verify_gossip_envelope(window, forged, kNow), E::kSignatureVerificationFailed);
  // Reuses nonce 13 on purpose: it is accepted only if the forged envelope left it unrecorded.
  auto genuine = sign_envelope(response(), key, 13, kNow);
  EXPECT_EQ(verify_gossip_envelope(window, genuine, kNow), std::nullopt);
}

}  // namespace signed_envelope_test
}  // namespace kovra::node
