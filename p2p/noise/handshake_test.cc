/*
 * Runs two handshakes against each other in memory, passing the output of one to feed() of the
 * other, with no sockets involved. Some tests use Pair::run() to finish the exchange; others carry
 * single messages by hand to inspect, alter or extend them. Transport tests then turn both ends
 * into sessions and check that what one encrypts the other decrypts.
 */
#include "p2p/noise/handshake.h"

#include <gtest/gtest.h>

namespace kovra::p2p::noise {
namespace handshake_test {

struct Pair {
  // The handshakes keep references to these keys, so the keys are declared first: they are built
  // earlier and destroyed later.
  Ed25519Keypair a = Ed25519Keypair::generate();
  Ed25519Keypair b = Ed25519Keypair::generate();
  Handshake initiator;
  Handshake responder;

  explicit Pair(HandshakeConfig ic = {Role::kInitiator, {}, {}},
                HandshakeConfig rc = {Role::kResponder, {}, {}})
      : initiator(a, ic), responder(b, rc) {}

  // Carries messages both ways; returns the first error.
  Status run() {
    // The first round carries messages one and two, and the second carries message three. Later
    // rounds feed empty input, which changes nothing.
    for (int i = 0; i < 4; ++i) {
      auto st = responder.feed(initiator.take_output());
      if (!st.ok()) return st;
      st = initiator.feed(responder.take_output());
      if (!st.ok()) return st;
    }
    return ok_status();
  }
};

TEST(NoiseHandshake, BothSidesLearnEachOthersPeerId) {
  Pair p;
  ASSERT_TRUE(p.run().ok());
  ASSERT_TRUE(p.initiator.done());
  ASSERT_TRUE(p.responder.done());
  EXPECT_EQ(p.initiator.remote_peer(), PeerId::from_public_key(p.b.public_key()));
  EXPECT_EQ(p.responder.remote_peer(), PeerId::from_public_key(p.a.public_key()));
}

TEST(NoiseHandshake, MessagesHaveTheXxShape) {
  Pair p;
  const Bytes m1 = p.initiator.take_output();
  EXPECT_EQ(m1.size(), 2u + 32u);  // e, empty payload, no key yet
  ASSERT_TRUE(p.responder.feed(m1).ok());
  const Bytes m2 = p.responder.take_output();
  // e, encrypted s with tag, encrypted payload with tag.
  EXPECT_GT(m2.size(), 2u + 32u + 48u + 16u);
  // The prefix counts the message without its own two bytes.
  EXPECT_EQ(static_cast<std::size_t>((m2[0] << 8) | m2[1]), m2.size() - 2);
}

TEST(NoiseHandshake, TransportCiphersInterlock) {
  Pair p;
  ASSERT_TRUE(p.run().ok());
  Session i = p.initiator.into_session();
  Session r = p.responder.into_session();
  // More than one Noise message's worth, so it is split into frames.
  Bytes big(200000);
  for (std::size_t k = 0; k < big.size(); ++k) big[k] = static_cast<std::uint8_t>(k * 7);
  Bytes wire;
  ASSERT_TRUE(i.encrypt(big, wire).ok());
  // A frame holds at most 65,519 plaintext bytes, so 200,000 bytes need four: three full ones and
  // one of 3,443. Each adds a two-byte length and a 16-byte tag, 72 bytes in all.
  EXPECT_EQ(wire.size(), big.size() + 4 * (2 + kTagSize));
  Bytes got;
  // Delivered in uneven pieces.
  for (std::size_t off = 0; off < wire.size(); off += 7777) {
    const std::size_t n = std::min<std::size_t>(7777, wire.size() - off);
    ASSERT_TRUE(r.decrypt(ByteView(wire).subspan(off, n), got).ok());
  }
  EXPECT_EQ(got, big);
  // Each piece ended inside a frame; only that frame's part was kept.
  EXPECT_EQ(r.buffered(), 0u);
  Bytes more;
  ASSERT_TRUE(i.encrypt(big, more).ok());
  // decrypt() appends to its output, so the first transfer has to be cleared before comparing
  // again.
  got.clear();
  for (std::size_t off = 0; off < more.size(); off += 60000) {
    const std::size_t n = std::min<std::size_t>(60000, more.size() - off);
    ASSERT_TRUE(r.decrypt(ByteView(more).subspan(off, n), got).ok());
    // What stays buffered between calls is at most one unfinished frame with its length prefix.
    EXPECT_LE(r.buffered(), kMaxMessage + 2);
  }
  EXPECT_EQ(got, big);
  // And the other direction.
  Bytes back_wire, back;
  ASSERT_TRUE(r.encrypt(to_bytes("pong"), back_wire).ok());
  ASSERT_TRUE(i.decrypt(back_wire, back).ok());
  EXPECT_EQ(to_string(back), "pong");
}

TEST(NoiseHandshake, TamperedTransportFrameIsRejected) {
  Pair p;
  ASSERT_TRUE(p.run().ok());
  Session i = p.initiator.into_session();
  Session r = p.responder.into_session();
  Bytes wire, got;
  ASSERT_TRUE(i.encrypt(to_bytes("hello"), wire).ok());
  // Bytes 0 and 1 are the length, so this flips a bit of the ciphertext. The frame still arrives
  // whole and fails on its tag.
  wire[4] ^= 0x01;
  EXPECT_FALSE(r.decrypt(wire, got).ok());
  EXPECT_TRUE(got.empty());
}

TEST(NoiseHandshake, TamperedHandshakeFails) {
  Pair p;
  ASSERT_TRUE(p.responder.feed(p.initiator.take_output()).ok());
  Bytes m2 = p.responder.take_output();
  // After the two-byte prefix, the ephemeral key takes message bytes 0 to 31 and the encrypted
  // static key with its tag 32 to 79, so 40 falls within the latter.
  m2[2 + 40] ^= 0x80;  // inside the encrypted static key
  EXPECT_FALSE(p.initiator.feed(m2).ok());
  EXPECT_FALSE(p.initiator.done());
}

TEST(NoiseHandshake, WrongExpectedPeerFails) {
  const PeerId stranger = PeerId::from_public_key(Ed25519Keypair::generate().public_key());
  Pair p({Role::kInitiator, {}, stranger});
  // The responder's signature is valid here; it is the comparison with expected_peer that stops
  // the initiator.
  EXPECT_FALSE(p.run().ok());
  EXPECT_FALSE(p.initiator.done());
}

TEST(NoiseHandshake, NegotiatesMuxerInPayload) {
  Pair p({Role::kInitiator, {"/yamux/1.0.0", "/mplex/6.7.0"}, {}},
         {Role::kResponder, {"/mplex/6.7.0", "/yamux/1.0.0"}, {}});
  ASSERT_TRUE(p.run().ok());
  // The two lists are in opposite order, so this shows that the initiator's preference wins on
  // both sides.
  EXPECT_EQ(p.initiator.negotiated_muxer(), "/yamux/1.0.0");
  EXPECT_EQ(p.responder.negotiated_muxer(), "/yamux/1.0.0");
  Pair none({Role::kInitiator, {"/yamux/1.0.0"}, {}}, {Role::kResponder, {}, {}});
  ASSERT_TRUE(none.run().ok());
  EXPECT_FALSE(none.initiator.negotiated_muxer().has_value());
}

TEST(NoiseHandshake, BytesAfterTheLastMessageAreKept) {
  Pair p;
  ASSERT_TRUE(p.responder.feed(p.initiator.take_output()).ok());
  ASSERT_TRUE(p.initiator.feed(p.responder.take_output()).ok());
  ASSERT_TRUE(p.initiator.done());
  Session i = p.initiator.into_session();
  // The initiator is done as soon as it has queued message three, and into_session() leaves that
  // output in place. Appending a transport frame to it imitates both arriving in a single read.
  Bytes m3 = p.initiator.take_output();
  ASSERT_TRUE(i.encrypt(to_bytes("early"), m3).ok());
  ASSERT_TRUE(p.responder.feed(m3).ok());
  ASSERT_TRUE(p.responder.done());
  Session r = p.responder.into_session();
  Bytes got;
  // The responder's feed() stopped after message three, so the rest is exactly the early frame,
  // the first one its receiving cipher must open.
  ASSERT_TRUE(r.decrypt(p.responder.take_rest(), got).ok());
  EXPECT_EQ(to_string(got), "early");
}

}  // namespace handshake_test
}  // namespace kovra::p2p::noise
