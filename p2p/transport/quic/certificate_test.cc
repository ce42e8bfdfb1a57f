/*
 * Exercises making and verifying certificates against each other, with no network or TLS session
 * involved. Valid certificates must give back the host key. Broken ones come from
 * make_certificate_with, whose callback swaps in a bad extension while the rest of the certificate
 * stays correctly signed.
 */
#include "p2p/transport/quic/certificate.h"

#include <gtest/gtest.h>

namespace kovra::p2p::quic {
namespace certificate_test {

// The key claimed in the extension and the key that signs are separate, so a case can make them
// disagree.
Bytes signed_for(const Ed25519Keypair& signer, const PublicKey& claimed, ByteView spki) {
  Bytes message = to_bytes(kSignaturePrefix);
  append(message, spki);
  return encode_signed_key(claimed.encode(), signer.sign(message));
}

TEST(QuicCertificate, OursVerifiesToOurHostKey) {
  const auto id = Ed25519Keypair::generate();
  auto cert = make_certificate(id);
  ASSERT_TRUE(cert.ok()) << cert.error().message();
  auto key = verify_certificate(cert->cert_der, std::time(nullptr));
  ASSERT_TRUE(key.ok()) << key.error().message();
  EXPECT_EQ(*key, id.public_key());
  // A fresh TLS key each time.
  auto again = make_certificate(id);
  ASSERT_TRUE(again.ok());
  EXPECT_NE(again->key_der, cert->key_der);
}

TEST(QuicCertificate, BrokenCertificatesAreRefused) {
  const auto id = Ed25519Keypair::generate();
  const auto other = Ed25519Keypair::generate();
  // error is a piece of the expected message, so a case passes only if the intended check refuses
  // it.
  struct Case {
    const char* name;
    std::function<std::optional<Bytes>(ByteView)> extension;
    const char* error;
  };
  // The lambdas capture id and other by reference and run inside this test. In the "not DER" case
  // the header promises five content bytes and one follows.
  const std::vector<Case> cases = {
      {"no extension", [](ByteView) -> std::optional<Bytes> { return std::nullopt; }, "lacks the libp2p extension"},
      {"signed by another key",
       [&](ByteView spki) -> std::optional<Bytes> { return signed_for(other, id.public_key(), spki); },
       "signature invalid"},
      {"signature over another key",
       [&](ByteView) -> std::optional<Bytes> {
         const Bytes wrong(91, 0x42);
         return signed_for(id, id.public_key(), wrong);
       },
       "signature invalid"},
      {"not DER", [](ByteView) -> std::optional<Bytes> { return Bytes{0x30, 0x05, 0x04}; }, "malformed"},
      {"trailing field",
       [&](ByteView spki) -> std::optional<Bytes> {
         Bytes ext = signed_for(id, id.public_key(), spki);
         // Grow the outer length and append a stray NULL.
         ext.push_back(0x05);
         ext.push_back(0x00);
         // This works while the length fits one byte: 104 becomes 106, still below 128.
         ext[1] = static_cast<std::uint8_t>(ext[1] + 2);
         return ext;
       },
       "malformed"},
  };
  for (const auto& c : cases) {
    auto cert = make_certificate_with(c.extension);
    // Building succeeds even for garbage, since the extension value goes in as opaque bytes; only
    // verification looks inside.
    ASSERT_TRUE(cert.ok()) << c.name;
    auto key = verify_certificate(cert->cert_der, std::time(nullptr));
    ASSERT_FALSE(key.ok()) << c.name;
    EXPECT_NE(key.error().message().find(c.error), std::string::npos) << c.name << ": " << key.error().message();
  }
}

TEST(QuicCertificate, TamperedOrExpiredIsRefused) {
  const auto id = Ed25519Keypair::generate();
  auto cert = make_certificate(id);
  ASSERT_TRUE(cert.ok());
  // Outside the validity window.
  EXPECT_FALSE(verify_certificate(cert->cert_der, std::time(nullptr) + 200LL * 365 * 24 * 3600).ok());
  // One flipped bit in the signed part breaks the self-signature.
  Bytes tampered = cert->cert_der;
  tampered[tampered.size() / 2] ^= 0x01;
  EXPECT_FALSE(verify_certificate(tampered, std::time(nullptr)).ok());
  // Three bytes that are no certificate must end in an error at the import.
  EXPECT_FALSE(verify_certificate(Bytes{1, 2, 3}, std::time(nullptr)).ok());
}

}  // namespace certificate_test
}  // namespace kovra::p2p::quic
