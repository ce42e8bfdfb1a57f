/*
 * Ties the node key to its peer-to-peer form with one known seed, public key and peer id, then
 * checks which id is taken from an address. The peer id is reached both from the node key and from
 * the libp2p key pair, so the two routes must agree.
 */
#include "node/peer_identity.h"

#include <gtest/gtest.h>

#include "core/hex.h"

namespace kovra::node {
namespace peer_identity_test {

// The Ed25519 key of the libp2p peer-id test vectors; its peer id is the
// base58btc of 00 24 (identity multihash, 36 bytes) + 08 01 12 20 + key.
constexpr std::string_view kSeed = "7e0830617c4a7de83925dfb2694556b12936c477a0e1feb2e148ec9da60fee7d";
constexpr std::string_view kPublic = "1ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e";
constexpr std::string_view kPeerId = "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq";

NodeSigningKey vector_key() {
  std::vector<uint8_t> seed = hex_decode(kSeed).value();
  // The span only points into the vector, which lives until the call has returned.
  return signing_key_from_secret(std::span<const uint8_t, 32>(seed.data(), 32));
}

TEST(PeerIdentity, NodeKeyGivesTheKnownPeerId) {
  NodeSigningKey key = vector_key();
  EXPECT_EQ(wallet_address_from_key(key), kPublic);
  EXPECT_EQ(peer_id_of(key).to_base58(), kPeerId);
  p2p::Ed25519Keypair pair = node_keypair_from_identity(key);
  EXPECT_EQ(hex_encode(pair.public_key().data), kPublic);
  EXPECT_EQ(p2p::PeerId::from_public_key(pair.public_key()).to_base58(), kPeerId);
}

TEST(PeerIdentity, PeerIdFromMultiaddrTakesTheLastP2pComponent) {
  // The first byte is 1 and the rest are zero: any seed other than kSeed will do for a relay with
  // a different id.
  NodeSigningKey other_key = signing_key_from_secret(std::array<uint8_t, 32>{1});
  std::string relay = peer_id_of(other_key).to_base58();
  struct Case {
    std::string address;
    std::optional<std::string> expected;
  };
  // The relayed row holds two ids and must give the second; the last row ends in p2p-circuit,
  // which is passed over to reach the id before it.
  const std::vector<Case> cases = {
      {"/ip4/127.0.0.1/tcp/4001", std::nullopt},
      {"/ip4/127.0.0.1/tcp/4001/p2p/" + std::string(kPeerId), std::string(kPeerId)},
      {"/dns4/relay.example/tcp/4001/p2p/" + relay + "/p2p-circuit/p2p/" + std::string(kPeerId), std::string(kPeerId)},
      {"/p2p/" + std::string(kPeerId) + "/p2p-circuit", std::string(kPeerId)},
  };
  for (const Case& c : cases) {
    Result<p2p::Multiaddr> addr = p2p::Multiaddr::parse(c.address);
    ASSERT_TRUE(addr.ok()) << c.address << ": " << addr.error().message();
    std::optional<p2p::PeerId> id = peer_id_from_multiaddr(*addr);
    EXPECT_EQ(id ? std::optional<std::string>(id->to_base58()) : std::nullopt, c.expected) << c.address;
  }
}

}  // namespace peer_identity_test
}  // namespace kovra::node
