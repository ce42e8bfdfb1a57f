#include "core/ed25519.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/hex.h"
#include "core/sha256.h"
#include "core/testing/small_order_r.h"

namespace kovra {
namespace ed25519_test {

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
  EXPECT_TRUE(ed25519::verify_strict(pk, "hello", sig));
  EXPECT_FALSE(ed25519::verify_strict(pk, "hellp", sig));
  EXPECT_EQ(ed25519::verify_refused_by_strict(pk, "hello", sig), ed25519::Verdict::kValid);
  EXPECT_EQ(ed25519::verify_refused_by_strict(pk, "hellp", sig), ed25519::Verdict::kBadSignature);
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

// RFC 8032, section 7.1, tests 1 to 3: the public key, the signature and its
// verification must all match the published values.
TEST(Ed25519, Rfc8032Vectors) {
  struct Vector {
    const char* seed;
    const char* pk;
    const char* msg;
    const char* sig;
  };
  const Vector vectors[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
  };
  for (const Vector& v : vectors) {
    SCOPED_TRACE(v.pk);
    auto seed = from_hex<32>(v.seed);
    auto msg = *hex_decode(v.msg);
    auto pk = ed25519::public_key_from_seed(seed);
    EXPECT_EQ(hex_encode(pk), v.pk);
    auto sig = ed25519::sign(seed, msg);
    EXPECT_EQ(hex_encode(sig), v.sig);
    EXPECT_EQ(hex_encode(ed25519::sign(seed, pk, msg)), v.sig);
    EXPECT_EQ(ed25519::verify(pk, msg, sig), ed25519::Verdict::kValid);
  }
}

// Verification keeps recently used keys; with more signers than it keeps,
// taking turns, every signature must still be judged by its own key.
TEST(Ed25519, ManySignersTakingTurns) {
  constexpr int kSigners = 40;
  std::vector<ed25519::PublicKey> keys;
  std::vector<ed25519::Signature> sigs;
  for (int i = 0; i < kSigners; ++i) {
    ed25519::Seed seed{};
    seed[0] = static_cast<uint8_t>(i + 1);
    keys.push_back(ed25519::public_key_from_seed(seed));
    sigs.push_back(ed25519::sign(seed, "turn"));
  }
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < kSigners; ++i) {
      // Strides that revisit some keys soon and others only after eviction.
      const auto k = static_cast<size_t>((i * (round + 1) * 7) % kSigners);
      SCOPED_TRACE(k);
      EXPECT_EQ(ed25519::verify(keys[k], "turn", sigs[k]), ed25519::Verdict::kValid);
      EXPECT_EQ(ed25519::verify(keys[(k + 1) % kSigners], "turn", sigs[k]), ed25519::Verdict::kBadSignature);
    }
  }
}

// Hand-made signatures over small-order and boundary values. With the
// identity as public key, [k]A vanishes, so the equation is [S]B = R and a
// signature can be written down without a private key. The table fixes what
// every node must accept and refuse, whatever library it links.
TEST(Ed25519, AcceptanceRules) {
  const char* identity = "0100000000000000000000000000000000000000000000000000000000000000";
  // x = 0 with the sign bit set: decompresses (negating zero is zero).
  const char* identity_signed = "0100000000000000000000000000000000000000000000000000000000000080";
  // y = p + 1, a non-canonical encoding of the identity's y = 1.
  const char* identity_wide = "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f";
  const char* base = "5866666666666666666666666666666666666666666666666666666666666666";
  const char* minus_base = "58666666666666666666666666666666666666666666666666666666666666e6";
  const char* zero = "0000000000000000000000000000000000000000000000000000000000000000";
  const char* one = "0100000000000000000000000000000000000000000000000000000000000000";
  // The group order L and its neighbours, little-endian.
  const char* l_minus_1 = "ecd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010";
  const char* l = "edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010";
  const char* l_plus_1 = "eed3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010";
  const char* high_bit = "0000000000000000000000000000000000000000000000000000000000000080";
  struct Case {
    const char* what;
    const char* key;
    const char* r;
    const char* s;
    ed25519::Verdict want;
  };
  using V = ed25519::Verdict;
  const Case cases[] = {
      {"small-order key, equation holds", identity, identity, zero, V::kValid},
      {"small-order key, S = 1, R = B", identity, base, one, V::kValid},
      {"S = L - 1 is the largest canonical scalar", identity, minus_base, l_minus_1, V::kValid},
      {"S = L is not below the group order", identity, identity, l, V::kBadSignature},
      {"S = L + 1 satisfies the equation but is not canonical", identity, base, l_plus_1,
       V::kBadSignature},
      {"S with its top bit set", identity, identity, high_bit, V::kBadSignature},
      {"key with sign bit on x = 0 decompresses", identity_signed, identity, zero, V::kValid},
      {"key with y >= p decompresses", identity_wide, identity, zero, V::kValid},
      {"R compared by encoding: y >= p", identity, identity_wide, zero, V::kBadSignature},
      {"R compared by encoding: sign bit on x = 0", identity, identity_signed, zero,
       V::kBadSignature},
      {"small-order key, wrong R", identity, base, zero, V::kBadSignature},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto key = from_hex<32>(c.key);
    ed25519::Signature sig;
    auto r = from_hex<32>(c.r);
    auto s = from_hex<32>(c.s);
    std::copy(r.begin(), r.end(), sig.begin());
    std::copy(s.begin(), s.end(), sig.begin() + 32);
    EXPECT_TRUE(ed25519::is_valid_public_key(key));
    EXPECT_EQ(ed25519::verify(key, "any message", sig), c.want);
    EXPECT_EQ(ed25519::verify_refused_by_strict(key, "any message", sig), c.want);
    // Every key here is of small order: whatever the equation says, the
    // strict check must refuse, or a caller taking its word for the key's
    // checks would let such a key sign.
    EXPECT_FALSE(ed25519::verify_strict(key, "any message", sig));
  }
}

// Every encoding of the small-order points, against keys and points that
// merely carry a small-order part.
TEST(Ed25519, SmallOrderPointsInEveryEncoding) {
  for (const char* hex : testing::kSmallOrderEncodings) {
    SCOPED_TRACE(hex);
    auto point = from_hex<32>(hex);
    EXPECT_TRUE(ed25519::is_valid_public_key(point));
    EXPECT_TRUE(ed25519::is_small_order(point));
  }
  const char* not_small_order[] = {
      "5866666666666666666666666666666666666666666666666666666666666666",  // the base point
      "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a",  // RFC 8032 key 1
      "9599999999999999999999999999999999999999999999999999999999999999",  // B plus the point of order 2
      "efffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // y = p + 2
      "0200000000000000000000000000000000000000000000000000000000000000",  // y = 2, no point
  };
  for (const char* hex : not_small_order) {
    SCOPED_TRACE(hex);
    EXPECT_FALSE(ed25519::is_small_order(from_hex<32>(hex)));
  }
  for (int i = 0; i < 64; ++i) {
    EXPECT_FALSE(ed25519::is_small_order(ed25519::public_key_from_seed(ed25519::random_seed())));
  }
}

// The plain equation takes an R of small order from a key with a torsion
// part; records that carry signatures refuse such an R on top.
TEST(Ed25519, SmallOrderRSatisfiesThePlainEquation) {
  testing::SmallOrderRSigner signer;
  EXPECT_FALSE(ed25519::is_small_order(signer.key));
  int signed_count = 0;
  for (int i = 0; i < 64; ++i) {
    std::string message = "message " + std::to_string(i);
    auto sig = signer.sign(message);
    if (!sig) continue;
    ++signed_count;
    std::array<uint8_t, 32> r;
    std::copy(sig->begin(), sig->begin() + 32, r.begin());
    EXPECT_TRUE(ed25519::is_small_order(r));
    EXPECT_EQ(ed25519::verify(signer.key, message, *sig), ed25519::Verdict::kValid);
  }
  EXPECT_GT(signed_count, 0);
}

// A real signature with L added to S still satisfies the equation; it must be
// refused so that signatures are not malleable.
TEST(Ed25519, MalleatedSignatureIsRefused) {
  auto seed = ed25519::random_seed();
  auto pk = ed25519::public_key_from_seed(seed);
  auto sig = ed25519::sign(seed, "pay 1");
  ASSERT_EQ(ed25519::verify(pk, "pay 1", sig), ed25519::Verdict::kValid);
  auto l = from_hex<32>("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  unsigned carry = 0;
  for (size_t i = 0; i < 32; ++i) {
    unsigned sum = sig[32 + i] + l[i] + carry;
    sig[32 + i] = static_cast<uint8_t>(sum);
    carry = sum >> 8;
  }
  ASSERT_EQ(carry, 0u);
  EXPECT_EQ(ed25519::verify(pk, "pay 1", sig), ed25519::Verdict::kBadSignature);
}

TEST(Sha256, KnownAnswers) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  Sha256 h;
  h.update("ab");
  h.update("c");
  EXPECT_EQ(hex_encode(h.finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace ed25519_test
}  // namespace kovra
