/*
 * Checks that a sealed voucher opens to the same fields, and that envelopes with a wrong domain,
 * type, payload or signer are refused. Keys are generated anew in each test, so nothing depends on
 * fixed key material.
 */
#include "p2p/relay/voucher.h"

#include <gtest/gtest.h>

#include "p2p/core/signed_envelope.h"
#include "p2p/relay/protocol.h"

namespace kovra::p2p::relay {
namespace voucher_test {

TEST(Voucher, SealedByTheRelayOpensToTheSameFields) {
  const auto relay_key = Ed25519Keypair::generate();
  const Voucher v{PeerId::from_public_key(relay_key.public_key()),
                  PeerId::from_public_key(Ed25519Keypair::generate().public_key()), 1'800'000'000};
  const Bytes sealed = v.seal(relay_key);
  auto opened = Voucher::open(sealed);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  EXPECT_EQ(opened->relay, v.relay);
  EXPECT_EQ(opened->peer, v.peer);
  EXPECT_EQ(opened->expiration, v.expiration);
  // Opening the envelope directly shows the payload type that Voucher::open does not return, and
  // pins its bytes against a change of the constant.
  auto env = SignedEnvelope::open(sealed, kVoucherDomain, kVoucherPayloadType);
  ASSERT_TRUE(env.ok());
  EXPECT_EQ(env->payload_type, (Bytes{0x03, 0x02}));
}

TEST(Voucher, ForgedOrMisdirectedEnvelopesAreRejected) {
  const auto relay_key = Ed25519Keypair::generate();
  const auto other_key = Ed25519Keypair::generate();
  const Voucher v{PeerId::from_public_key(relay_key.public_key()),
                  PeerId::from_public_key(other_key.public_key()), 42};
  const Bytes sealed = v.seal(relay_key);
  auto env = SignedEnvelope::open(sealed, kVoucherDomain, kVoucherPayloadType);
  ASSERT_TRUE(env.ok());

  // The same payload signed for another purpose does not pass.
  EXPECT_FALSE(SignedEnvelope::open(sealed, "libp2p-routing-state", kVoucherPayloadType).ok());
  EXPECT_FALSE(SignedEnvelope::open(sealed, kVoucherDomain, Bytes{0x03, 0x01}).ok());
  // A changed payload breaks the signature.
  SignedEnvelope tampered = *env;
  // Flipping one bit keeps the length, and the change is made on a copy because env's payload is
  // signed again below.
  tampered.payload.back() ^= 1;
  EXPECT_FALSE(Voucher::open(tampered.encode()).ok());
  // A valid signature by someone other than the relay named inside.
  const Bytes by_other =
      SignedEnvelope::seal(other_key, kVoucherDomain, kVoucherPayloadType, env->payload).encode();
  // This envelope's own signature is good and its payload unchanged, so it gets as far as the
  // comparison of signer and relay.
  EXPECT_FALSE(Voucher::open(by_other).ok());
  EXPECT_FALSE(Voucher::open(Bytes{1, 2, 3}).ok());
}

}  // namespace voucher_test
}  // namespace kovra::p2p::relay
