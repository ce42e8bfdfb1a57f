/*
 * Checks message ids, signing, strict validation and the cheap origin lookup by comparing them
 * with values worked out independently, mainly protobuf's own encoding. Keys come from fixed
 * seeds, so each run signs the same bytes with the same keys. Most tests start from one validly
 * signed message and change a copy, so that a refusal can be tied to that change.
 */
#include "p2p/gossipsub/message.h"

#include <gtest/gtest.h>

#include <functional>

namespace kovra::p2p::gossipsub {
namespace message_test {

// Folds the bytes in big-endian order, so 01 02 gives 1 << 8 | 2 = 258. The cast keeps a byte of
// 0x80 or more from being sign-extended over the higher bits where char is signed.
std::uint64_t seqno_of_message(const pb::Message& m) {
  std::uint64_t v = 0;
  for (char c : m.seqno()) v = v << 8 | static_cast<std::uint8_t>(c);
  return v;
}

// The seed is 32 copies of n: equal n gives the same key, and tests that need distinct peers must
// pass distinct n.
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
  // The signature leaves the key field out, so setting it after signing does not invalidate the
  // message.
  with_key.set_key(to_string(key.public_key().encode()));
  EXPECT_TRUE(verify_message(with_key, 65'536).ok());
}

TEST(GossipMessage, StrictValidationRejects) {
  const auto key = key_of(1);
  const auto other = key_of(2);
  const PeerId self = PeerId::from_public_key(key.public_key());
  const PeerId stranger = PeerId::from_public_key(other.public_key());
  const pb::Message good = sign_message(key, self, "t", as_bytes("payload"), 7);

  // The form checks come before the signature check, so a missing field or short seqno is refused
  // without any cryptography. A foreign key leaves the signed bytes unchanged and is refused
  // because it does not match the source.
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
    // A fresh copy for each case, so changes do not add up.
    pb::Message m = good;
    mutate(m);
    EXPECT_FALSE(verify_message(m, 65'536).ok()) << name;
  }
  // Re-signed by the stranger under its own id it is fine: validation is
  // about the signature matching the claimed source.
  EXPECT_TRUE(verify_message(sign_message(other, stranger, "t", as_bytes("x"), 1), 65'536).ok());
}

// What a signature must cover, computed the slow, obvious way: protobuf's
// own encoding of the message without signature and key.
Bytes protobuf_signing_input(pb::Message m) {
  // m is a copy, so the caller's message keeps the signature it is about to compare or verify.
  m.clear_signature();
  m.clear_key();
  Bytes out = to_bytes("libp2p-pubsub:");
  append(out, as_bytes(m.SerializeAsString()));
  return out;
}

TEST(GossipMessage, SignatureCoversProtobufsOwnEncoding) {
  const auto key = key_of(4);
  const PeerId self = PeerId::from_public_key(key.public_key());
  // Ed25519 is deterministic, so our signature must equal one made over
  // protobuf's encoding byte for byte.
  for (const std::string& data : {std::string("payload"), std::string(), std::string(300, 'x')}) {
    // Empty data is still set, so it encodes as a tag and a zero length. 300 bytes need a two-byte
    // length, ac 02, where the shorter values need one.
    const pb::Message m = sign_message(key, self, "t", as_bytes(data), 9);
    EXPECT_EQ(to_bytes(m.signature()), key.sign(protobuf_signing_input(m))) << data.size();
  }

  // Messages other peers might build: fields absent or present but empty,
  // a key field, and a field this version does not know (number 7).
  pb::Message base;
  base.set_from(to_string(self.bytes()));
  base.set_seqno(std::string(8, '\1'));
  base.set_topic("t");
  const std::vector<std::pair<const char*, std::function<void(pb::Message&)>>> cases = {
      {"no data field", [](pb::Message&) {}},
      {"empty data present", [](pb::Message& m) { m.set_data(""); }},
      {"empty topic present", [](pb::Message& m) { m.set_topic(""); m.set_data("d"); }},
      {"explicit key", [&](pb::Message& m) { m.set_key(to_string(key.public_key().encode())); }},
      {"unknown field", [](pb::Message& m) {
         m.set_data("d");
         // 0x3a is 7 << 3 | 2, field 7 length-delimited, followed by length 2 and "hi". Parsing
         // replaces what m held, so the known fields must be in wire as well.
         std::string wire = m.SerializeAsString() + std::string("\x3a\x02hi", 4);
         ASSERT_TRUE(m.ParseFromString(wire));
         ASSERT_FALSE(m.unknown_fields().empty());
       }},
  };
  for (const auto& [name, build] : cases) {
    pb::Message m = base;
    build(m);
    // Signed after build, over protobuf's encoding, so verification passes only if signing_input
    // yields the same bytes.
    m.set_signature(to_string(key.sign(protobuf_signing_input(m))));
    EXPECT_TRUE(verify_message(m, 65'536).ok()) << name;
    m.mutable_topic()->append("!");
    EXPECT_FALSE(verify_message(m, 65'536).ok()) << name << ", topic changed";
  }
}

TEST(GossipMessage, ClaimedOriginNamesTheSourceAndIdOfEachMessage) {
  // More sources than a thread remembers, each seen twice, interleaved:
  // every answer must be the message's own, remembered or not.
  std::vector<std::pair<PeerId, pb::Message>> messages;
  // Twelve sources against the eight entries claimed_origin keeps per thread, so the first four
  // have been overwritten when round 0 ends.
  for (std::uint8_t n = 10; n < 22; ++n) {
    const auto key = key_of(n);
    const PeerId peer = PeerId::from_public_key(key.public_key());
    messages.emplace_back(peer, sign_message(key, peer, "t", as_bytes("x"), n));
  }
  for (int round = 0; round < 2; ++round) {
    // Round 1 visits 0, 3, 6 and 9: the first two have to be parsed again, while 6 and 9 are still
    // remembered, so both paths are compared.
    for (std::size_t i = 0; i < messages.size(); i += (round == 0 ? 1 : 3)) {
      const auto& [peer, m] = messages[i];
      auto o = claimed_origin(m);
      ASSERT_TRUE(o.has_value());
      EXPECT_EQ(o->source, peer);
      EXPECT_EQ(o->id, message_id(peer, seqno_of_message(m)));
    }
  }
  pb::Message bad = messages[0].second;
  // The lookup compares the whole source string, so a ten-byte prefix finds no entry and then
  // fails to parse as a peer id.
  bad.set_from(bad.from().substr(0, 10));  // a prefix of a remembered source
  EXPECT_FALSE(claimed_origin(bad).has_value());
  bad = messages[0].second;
  bad.set_seqno("\x01");
  EXPECT_FALSE(claimed_origin(bad).has_value());
}

TEST(GossipMessage, DataLimitIsInclusive) {
  const auto key = key_of(3);
  const PeerId self = PeerId::from_public_key(key.public_key());
  const Bytes at_limit(65'536, 0xab);
  // Signed as validly as the other message, so the one extra byte is the only reason to refuse it.
  const Bytes over(65'537, 0xab);
  EXPECT_TRUE(verify_message(sign_message(key, self, "t", at_limit, 1), 65'536).ok());
  EXPECT_FALSE(verify_message(sign_message(key, self, "t", over, 1), 65'536).ok());
}

}  // namespace message_test
}  // namespace kovra::p2p::gossipsub
