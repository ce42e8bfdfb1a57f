/*
 * Checks how a kad Message becomes protobuf bytes and comes back. Some tests encode a Message and
 * compare the outcome with the original or with fixed bytes; others build or edit a raw
 * pb::Message, so that decode_message meets entries that do not parse. Together they pin down
 * which bad input costs a single entry and which costs the whole message.
 */
#include "p2p/kad/message.h"

#include <gtest/gtest.h>

#include "core/hex.h"
#include "p2p/core/keys.h"
#include "p2p/kad/dht.pb.h"

namespace kovra::p2p::kad {
namespace message_test {

// The id follows from the seed byte alone, so a test can call peer(1) again to compare instead of
// keeping the first result.
PeerId peer(std::uint8_t seed) {
  return PeerId::from_public_key(Ed25519Keypair::from_seed(Bytes(32, seed))->public_key());
}

TEST(Message, RoundTripsEveryField) {
  Message m;
  m.type = MessageType::kGetProviders;
  m.key = to_bytes("kovra/layer/default-model/0");
  m.record = Record{to_bytes("k"), to_bytes("v"), "2026-01-01T00:00:00Z"};
  // The two lists differ in peer, address and connection type, so swapping them on the way would
  // fail the comparison.
  m.closer_peers = {PeerInfo{peer(1), {*Multiaddr::parse("/ip4/10.0.0.1/tcp/4001")}, ConnectionType::kConnected}};
  m.provider_peers = {PeerInfo{peer(2), {*Multiaddr::parse("/ip4/10.0.0.2/tcp/4001/ws")}, ConnectionType::kCanConnect}};
  auto back = decode_message(encode_message(m));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, m);
}

TEST(Message, MatchesTheWireLayout) {
  // FIND_NODE (type 4, field 1) for key "ab" (field 2).
  Message m;
  m.type = MessageType::kFindNode;
  m.key = to_bytes("ab");
  // 06 counts the six bytes after it: 08 04 is the type, 12 02 announces two bytes of key, and 61
  // 62 are "ab".
  EXPECT_EQ(kovra::hex_encode(encode_frame(m)), "06" "0804" "12026162");
}

TEST(Message, BadEntriesAreDroppedAndBadMessagesRefused) {
  pb::Message raw;
  raw.set_type(pb::Message::FIND_NODE);
  auto* good = raw.add_closerpeers();
  const Bytes id = peer(1).bytes();
  good->set_id(std::string(id.begin(), id.end()));
  // The length 8 is passed because the address contains zero bytes, at which a plain C string
  // would end; the port is 0x0fa1 = 15 * 256 + 161 = 4001.
  good->add_addrs(std::string("\x04\x0a\x00\x00\x01\x06\x0f\xa1", 8));  // /ip4/10.0.0.1/tcp/4001
  good->add_addrs("\xff\xff\xff");                                      // not a multiaddr
  raw.add_closerpeers()->set_id("not a peer id");
  const std::string body = raw.SerializeAsString();
  auto m = decode_message(as_bytes(body));
  ASSERT_TRUE(m.ok());
  ASSERT_EQ(m->closer_peers.size(), 1u);
  EXPECT_EQ(m->closer_peers[0].id, peer(1));
  EXPECT_EQ(m->closer_peers[0].addresses, std::vector<Multiaddr>{*Multiaddr::parse("/ip4/10.0.0.1/tcp/4001")});

  // A type outside the enum refuses the message as a whole, unlike the bad entries above.
  raw.set_type(static_cast<pb::Message::MessageType>(9));
  const std::string unknown = raw.SerializeAsString();
  EXPECT_FALSE(decode_message(as_bytes(unknown)).ok());
  EXPECT_FALSE(decode_message(as_bytes("\x0a\xff")).ok());
}

// A peer's addresses past the bound are not parsed; one that does not
// parse does not take a place.
TEST(Message, OfEachPeerOnlyTheFirstAddressesThatParseAreKept) {
  Message m;
  m.type = MessageType::kAddProvider;
  m.key = to_bytes("kovra/layer/default-model/0");
  PeerInfo p{peer(1), {}, ConnectionType::kConnected};
  for (int i = 0; i < 100; ++i) p.addresses.push_back(*Multiaddr::parse("/ip4/10.0.0." + std::to_string(i) + "/tcp/4001"));
  m.provider_peers = {p};
  const Bytes encoded = encode_message(m);
  pb::Message raw;
  ASSERT_TRUE(raw.ParseFromString(std::string(encoded.begin(), encoded.end())));
  // Breaks the second of 100 addresses: with a bound of 8, indexes 0 and 2 to 8 remain, and under
  // the default bound 99 do.
  raw.mutable_providerpeers(0)->mutable_addrs()->Mutable(1)->assign("\xff\xff\xff");
  const std::string body = raw.SerializeAsString();

  auto bounded = decode_message(as_bytes(body), 8);
  ASSERT_TRUE(bounded.ok());
  ASSERT_EQ(bounded->provider_peers.size(), 1u);
  const std::vector<Multiaddr>& kept = bounded->provider_peers[0].addresses;
  const std::vector<Multiaddr> expected{p.addresses[0], p.addresses[2], p.addresses[3], p.addresses[4],
                                        p.addresses[5], p.addresses[6], p.addresses[7], p.addresses[8]};
  EXPECT_EQ(kept, expected);
  EXPECT_EQ(decode_message(as_bytes(body))->provider_peers[0].addresses.size(), 99u);
}

}  // namespace message_test
}  // namespace kovra::p2p::kad
