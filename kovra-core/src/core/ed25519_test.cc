#include "core/ed25519.h"

#include <gtest/gtest.h>

#include "core/hex.h"
#include "core/sha256.h"

namespace kovra {
namespace {

template <size_t N>
std::array<uint8_t, N> from_hex(std::string_view h) {
  auto v = hex_decode(h);
  std::array<uint8_t, N> a{};
  std::copy(v->begin(), v->end(), a.begin());
  return a;
}

// RFC 8032, section 7.1, test 1 (empty message).
TEST(Ed25519, Rfc8032Vector1) {
  auto seed = from_hex<32>("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  auto pk = ed25519::public_key_from_seed(seed);
  EXPECT_EQ(hex_encode(pk), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  auto sig = ed25519::sign(seed, std::string_view{});
  EXPECT_EQ(hex_encode(sig),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
  EXPECT_EQ(ed25519::verify(pk, std::string_view{}, sig), ed25519::Verdict::kValid);
  sig[0] ^= 1;
  EXPECT_EQ(ed25519::verify(pk, std::string_view{}, sig), ed25519::Verdict::kBadSignature);
}

TEST(Ed25519, RoundTripAndTamper) {
  auto seed = ed25519::random_seed();
  auto pk = ed25519::public_key_from_seed(seed);
  EXPECT_TRUE(ed25519::is_valid_public_key(pk));
  auto sig = ed25519::sign(seed, "hello");
  EXPECT_EQ(ed25519::verify(pk, "hello", sig), ed25519::Verdict::kValid);
  EXPECT_EQ(ed25519::verify(pk, "hellp", sig), ed25519::Verdict::kBadSignature);
}

TEST(Ed25519, SmallOrderKeyDecompressesButNonPointDoesNot) {
  // The identity point (y = 1) has small order and must decompress.
  auto identity = from_hex<32>("0100000000000000000000000000000000000000000000000000000000000000");
  EXPECT_TRUE(ed25519::is_valid_public_key(identity));
  // y = 2 gives no square root for x.
  auto not_a_point = from_hex<32>("0200000000000000000000000000000000000000000000000000000000000000");
  EXPECT_FALSE(ed25519::is_valid_public_key(not_a_point));
  ed25519::Signature sig{};
  EXPECT_EQ(ed25519::verify(not_a_point, "x", sig), ed25519::Verdict::kInvalidKey);
}

TEST(Sha256, KnownAnswers) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  Sha256 h;
  h.update("ab");
  h.update("c");
  EXPECT_EQ(hex_encode(h.finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace kovra
