/*
 * Ties peer ids to keys with one fixed Ed25519 vector: seed, encoded key, base58 id and CID must
 * all agree. Further tests parse both text forms and refuse damaged ones. The last two cover the
 * key code that ids rest on, signing and strict decoding.
 */
#include "p2p/core/peer_id.h"

#include <gtest/gtest.h>

#include "core/hex.h"

namespace kovra::p2p {
namespace peer_id_test {

Bytes unhex(std::string_view s) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// The Ed25519 key of the libp2p peer-id test vectors.
constexpr std::string_view kSeed = "7e0830617c4a7de83925dfb2694556b12936c477a0e1feb2e148ec9da60fee7d";
// 36 bytes, below the 42-byte limit, so the id embeds the key whole and can return it.
constexpr std::string_view kEncodedPublic =
    "080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e";
constexpr std::string_view kPeerId = "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq";
constexpr std::string_view kCid = "bafzaajaiaejcahwr5d5ofrfbis4l5d6uwr57hu5tjodrypfm6yaq6dsc2r2pzyt6";

TEST(PeerId, KnownEd25519Vector) {
  // A fixed seed gives the same key on each run, which is what allows comparing with constants.
  auto kp = Ed25519Keypair::from_seed(unhex(kSeed));
  ASSERT_TRUE(kp.ok());
  EXPECT_EQ(kp->public_key().encode(), unhex(kEncodedPublic));
  const PeerId id = PeerId::from_public_key(kp->public_key());
  EXPECT_EQ(id.to_base58(), kPeerId);
  EXPECT_EQ(id.to_cid(), kCid);
  ASSERT_TRUE(id.public_key().has_value());
  EXPECT_EQ(*id.public_key(), kp->public_key());
  EXPECT_TRUE(id.matches(kp->public_key()));
}

TEST(PeerId, ParsesBothTextForms) {
  for (std::string_view text : {kPeerId, kCid}) {
    auto id = PeerId::parse(text);
    ASSERT_TRUE(id.ok()) << text << ": " << id.error().message();
    // Both forms carry the same multihash, so they must end in the same base58 text.
    EXPECT_EQ(id->to_base58(), kPeerId);
  }
  // A SHA-256 peer id (as RSA keys give) parses but embeds no key.
  auto hashed = PeerId::parse("QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N");
  ASSERT_TRUE(hashed.ok());
  EXPECT_FALSE(hashed->public_key().has_value());
}

TEST(PeerId, RejectsMalformedIds) {
  // A base58 text is one large number, so dropping or adding a digit alters the decoded bytes
  // throughout, not only the last one. The CID entry is well formed and fails only on its codec.
  const std::string bad[] = {
      "",
      "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3p",    // truncated
      "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pqq",  // extra digit
      "12D3KooW0tg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq",   // '0' is not base58
      "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5",         // short digest
      "bafybeigdyrzt5sfp7udm7hu76uh7y26nf3efuylqabf3oclgtqy55fbzdi",  // a dag-pb CID
  };
  for (const auto& text : bad) EXPECT_FALSE(PeerId::parse(text).ok()) << text;
  // Identity multihash whose bytes are not a public key.
  EXPECT_FALSE(PeerId::from_bytes(Bytes{0x00, 0x02, 0x08, 0x01}).ok());
}

TEST(Ed25519Keypair, SignsAndVerifies) {
  const auto kp = Ed25519Keypair::generate();
  const Bytes msg = to_bytes("message");
  Bytes sig = kp.sign(msg);
  EXPECT_EQ(sig.size(), 64u);
  EXPECT_TRUE(kp.public_key().verify(msg, sig));
  // One flipped bit must be enough to make the signature fail.
  sig[0] ^= 1;
  EXPECT_FALSE(kp.public_key().verify(msg, sig));
  // One byte short of the 32 an Ed25519 seed has.
  EXPECT_FALSE(Ed25519Keypair::from_seed(Bytes(31)).ok());
}

TEST(PublicKey, RejectsNonCanonicalEncodings) {
  // The bytes of kEncodedPublic with its two fields in the other order. A protobuf parser may
  // accept either order, but two encodings of one key would give it two peer ids.
  Bytes swapped = unhex("12201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e0801");
  EXPECT_FALSE(PublicKey::decode(swapped).ok());
  EXPECT_FALSE(PublicKey::decode(unhex("08011203010203")).ok());
  EXPECT_TRUE(PublicKey::decode(unhex(kEncodedPublic)).ok());
}

}  // namespace peer_id_test
}  // namespace kovra::p2p
