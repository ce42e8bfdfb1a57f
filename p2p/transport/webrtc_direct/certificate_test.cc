/*
 * Tests certificate creation and the fingerprint conversions. A new certificate is parsed back
 * with OpenSSL to check its key, curve and signature, and its fingerprint is then followed through
 * certhash text and a multiaddress and back. Other cases cover rejected certhashes and the SDP
 * form.
 */
#include "p2p/transport/webrtc_direct/certificate.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>

namespace kovra::p2p::webrtc_direct {
namespace certificate_test {

TEST(WebrtcCertificate, FreshP256KeyEachTimeAndCerthashRoundTrips) {
  auto a = make_certificate();
  auto b = make_certificate();
  ASSERT_TRUE(a.ok()) << a.error().message();
  ASSERT_TRUE(b.ok());
  EXPECT_NE(a->fingerprint, b->fingerprint);
  EXPECT_EQ(a->fingerprint, fingerprint_of(a->cert_der));

  // d2i_X509 moves the pointer it is given past the bytes it read, so it gets a copy.
  const unsigned char* p = a->cert_der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(a->cert_der.size()));
  ASSERT_NE(x, nullptr);
  // The key is borrowed from the certificate: it must not be freed here, nor used after X509_free.
  EVP_PKEY* key = X509_get0_pubkey(x);
  EXPECT_TRUE(EVP_PKEY_is_a(key, "EC"));
  char group[32] = {};
  std::size_t len = 0;
  EVP_PKEY_get_utf8_string_param(key, "group", group, sizeof group, &len);
  EXPECT_STREQ(group, "prime256v1");
  EXPECT_EQ(X509_verify(x, key), 1);  // self-signed
  X509_free(x);

  // The text peers print: base64url multibase of a sha2-256 multihash.
  const std::string text = certhash_text(a->fingerprint);
  // "u" marks base64url. The multihash starts with 0x12 (sha2-256) and 0x20 (32 bytes), whose
  // first twelve bits encode as "Ei".
  EXPECT_EQ(text.substr(0, 3), "uEi");
  auto back = parse_certhash(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, a->fingerprint);

  auto addr = Multiaddr::parse("/ip4/127.0.0.1/udp/9090/webrtc-direct/certhash/" + text);
  ASSERT_TRUE(addr.ok()) << addr.error().message();
  auto from_addr = certhash_of(*addr);
  ASSERT_TRUE(from_addr.ok());
  EXPECT_EQ(*from_addr, a->fingerprint);
}

TEST(WebrtcCertificate, RefusesCerthashesWeCannotCheck) {
  struct Case {
    const char* text;
    const char* why;
  } cases[] = {
      {"uEiA", "digest cut short"},
      {"not-multibase!", "no known base"},
      // sha2-512 multihash (0x13) of 64 zero bytes: a hash our DTLS check
      // does not compute.
      {"uE0AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "sha2-512"},
  };
  // "uEiA" decodes to 0x12 0x20 alone: it announces 32 digest bytes and holds none.
  for (const Case& c : cases) EXPECT_FALSE(parse_certhash(c.text).ok()) << c.why;
  EXPECT_FALSE(certhash_of(*Multiaddr::parse("/ip4/127.0.0.1/udp/9090/webrtc-direct")).ok());
}

TEST(WebrtcCertificate, SdpFingerprintIsColonHex) {
  Fingerprint fp{};
  fp[0] = 0xAB;
  fp[31] = 0x01;
  const std::string s = sdp_fingerprint(fp);
  EXPECT_EQ(s.size(), 32u * 3 - 1);
  EXPECT_EQ(s.substr(0, 6), "AB:00:");
  EXPECT_EQ(s.substr(s.size() - 3), ":01");
}

}  // namespace certificate_test
}  // namespace kovra::p2p::webrtc_direct
