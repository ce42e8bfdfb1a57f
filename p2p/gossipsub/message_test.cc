#include "p2p/gossipsub/message.h"

#include <gtest/gtest.h>

#include <functional>

namespace kovra::p2p::gossipsub {
namespace {

Ed25519Keypair key_of(std::uint8_t n) {
  Bytes seed(32, n);
  return Ed25519Keypair::from_seed(seed).value();
}

TEST(GossipMessage, IdIsBase58SourceThenDecimalSeqno) {
  const auto key = key_of(1);
  const PeerId peer = PeerId::from_public_key(key.public_key());
  EXPECT_EQ(message_id(peer, 0), peer.to_base58() + "0");
  EXPECT_EQ(message_id(peer, 1734236400000000000ull), peer.to_base58() + "1734236400000000000");
}

TEST(GossipMessage, SignedMessageVerifies) {
  const auto key = key_of(1);
  const PeerId self = PeerId::from_public_key(key.public_key());
  const pb::Message m = sign_message(key, self, "kovra-work", as_bytes("hello"), 0x0102030405060708);
  EXPECT_EQ(m.seqno(), std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
  EXPECT_FALSE(m.has_key()) << "an Ed25519 peer id already carries the key";
  auto v = verify_message(m, 65'536);
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ(v->source, self);
  EXPECT_EQ(v->seqno, 0x0102030405060708u);
  EXPECT_EQ(v->id, message_id(self, 0x0102030405060708));

  pb::Message with_key = m;  // a correct explicit key is accepted too
  with_key.set_key(to_string(key.public_key().encode()));
  EXPECT_TRUE(verify_message(with_key, 65'536).ok());
}

TEST(GossipMessage, StrictValidationRejects) {
  const auto key = key_of(1);
  const auto other = key_of(2);
  const PeerId self = PeerId::from_public_key(key.public_key());
  const PeerId stranger = PeerId::from_public_key(other.public_key());
  const pb::Message good = sign_message(key, self, "t", as_bytes("payload"), 7);

  const std::vector<std::pair<const char*, std::function<void(pb::Message&)>>> cases = {
      {"data changed after signing", [](pb::Message& m) { m.set_data("payloaD"); }},
      {"topic changed after signing", [](pb::Message& m) { m.set_topic("u"); }},
      {"signature flipped", [](pb::Message& m) { m.mutable_signature()->at(0) ^= 1; }},
      {"no signature", [](pb::Message& m) { m.clear_signature(); }},
      {"no source", [](pb::Message& m) { m.clear_from(); }},
      {"no seqno", [](pb::Message& m) { m.clear_seqno(); }},
      {"short seqno", [](pb::Message& m) { m.set_seqno("\x07"); }},
      {"no topic", [](pb::Message& m) { m.clear_topic(); }},
      {"source is not a peer id", [](pb::Message& m) { m.set_from("garbage"); }},
      {"source swapped", [&](pb::Message& m) { m.set_from(to_string(stranger.bytes())); }},
      {"key of someone else",
       [&](pb::Message& m) { m.set_key(to_string(other.public_key().encode())); }},
  };
  for (const auto& [name, mutate] : cases) {
    pb::Message m = good;
    mutate(m);
    EXPECT_FALSE(verify_message(m, 65'536).ok()) << name;
  }
  // Re-signed by the stranger under its own id it is fine: validation is
  // about the signature matching the claimed source.
  EXPECT_TRUE(verify_message(sign_message(other, stranger, "t", as_bytes("x"), 1), 65'536).ok());
}

TEST(GossipMessage, DataLimitIsInclusive) {
  const auto key = key_of(3);
  const PeerId self = PeerId::from_public_key(key.public_key());
  const Bytes at_limit(65'536, 0xab);
  const Bytes over(65'537, 0xab);
  EXPECT_TRUE(verify_message(sign_message(key, self, "t", at_limit, 1), 65'536).ok());
  EXPECT_FALSE(verify_message(sign_message(key, self, "t", over, 1), 65'536).ok());
}

}  // namespace
}  // namespace kovra::p2p::gossipsub
