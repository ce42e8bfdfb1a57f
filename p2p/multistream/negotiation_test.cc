/*
 * Checks the message format alone, then each machine by hand-made input, and finally both machines
 * against each other in memory. No socket is involved: take_output() of one side is fed straight
 * to the other.
 */
#include "p2p/multistream/negotiation.h"

#include <gtest/gtest.h>

namespace kovra::p2p::multistream {
namespace {

// Joins messages into one delivery, so a single feed() has to handle several.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) append(out, p);
  return out;
}

// Shuttles bytes between the two machines until neither has anything to say.
void run(Dialer& d, Listener& l) {
  // The round limit keeps a negotiation that never settles from hanging the test.
  for (int i = 0; i < 10; ++i) {
    Bytes a = d.take_output();
    Bytes b = l.take_output();
    if (a.empty() && b.empty()) return;
    (void)l.feed(a);
    (void)d.feed(b);
  }
}

// The id has 18 characters; the line feed makes the length 19, and the one-byte prefix makes the
// whole message 20.
TEST(MultistreamMessage, WireForm) {
  const Bytes m = encode_message("/multistream/1.0.0");
  EXPECT_EQ(m.size(), 20u);
  EXPECT_EQ(m[0], 19);
  EXPECT_EQ(m.back(), '\n');
  MessageReader r;
  Bytes two = concat({m, encode_message("na")});
  // Byte by byte, as a slow socket would deliver it.
  std::vector<std::string> seen;
  for (std::uint8_t b : two) {
    r.feed(Bytes{b});
    auto msg = r.next();
    ASSERT_TRUE(msg.ok());
    if (msg->has_value()) seen.push_back(**msg);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"/multistream/1.0.0", "na"}));
}

TEST(MultistreamMessage, RejectsMalformed) {
  // In order: three bytes not ending in a line feed, a zero length, and the length 1 + 16 * 128 =
  // 2049, which is over the 1024 limit.
  for (const Bytes& bad : {Bytes{0x03, 'a', 'b', 'c'}, Bytes{0x00}, Bytes{0x81, 0x10}}) {
    MessageReader r;
    r.feed(bad);
    EXPECT_FALSE(r.next().ok());
  }
}

TEST(Multistream, AgreesOnFirstSupportedProtocol) {
  // The first proposal draws "na", so agreement takes the dialer's second one.
  Dialer d({"/yamux/2.0.0", "/yamux/1.0.0"});
  Listener l([](const std::string& p) { return p == "/yamux/1.0.0"; });
  run(d, l);
  ASSERT_EQ(d.state(), NegotiationState::kDone);
  ASSERT_EQ(l.state(), NegotiationState::kDone);
  EXPECT_EQ(d.protocol(), "/yamux/1.0.0");
  EXPECT_EQ(l.protocol(), "/yamux/1.0.0");
}

TEST(Multistream, DialerSendsHeaderAndProposalTogether) {
  Dialer d({"/noise"});
  EXPECT_EQ(d.take_output(), concat({encode_message("/multistream/1.0.0"), encode_message("/noise")}));
}

TEST(Multistream, FailsWhenNothingIsSupported) {
  Dialer d({"/a", "/b"});
  Listener l([](const std::string&) { return false; });
  run(d, l);
  EXPECT_EQ(d.state(), NegotiationState::kFailed);
  // Refusing a proposal doesn't end the listener's side; only the dialer knows its list has run
  // out.
  EXPECT_EQ(l.state(), NegotiationState::kNegotiating);
}

TEST(Multistream, KeepsBytesThatFollowTheAnswer) {
  Dialer d({"/ipfs/ping/1.0.0"});
  (void)d.take_output();
  // The three extra bytes arrive in the same delivery as the answer and must not be parsed as a
  // message.
  Bytes answer = concat({encode_message("/multistream/1.0.0"), encode_message("/ipfs/ping/1.0.0"),
                         Bytes{1, 2, 3}});
  ASSERT_TRUE(d.feed(answer).ok());
  ASSERT_EQ(d.state(), NegotiationState::kDone);
  EXPECT_EQ(d.take_rest(), (Bytes{1, 2, 3}));
}

TEST(Multistream, ListenerAnswersLsWithNa) {
  // supports() accepts everything here, so the "na" can only come from the missing leading slash.
  Listener l([](const std::string&) { return true; });
  (void)l.take_output();
  ASSERT_TRUE(l.feed(concat({encode_message("/multistream/1.0.0"), encode_message("ls")})).ok());
  EXPECT_EQ(l.take_output(), encode_message("na"));
  EXPECT_EQ(l.state(), NegotiationState::kNegotiating);
}

TEST(Multistream, RejectsWrongHeaderOrAnswer) {
  Listener l([](const std::string&) { return true; });
  EXPECT_FALSE(l.feed(encode_message("/multistream/2.0.0")).ok());
  EXPECT_EQ(l.state(), NegotiationState::kFailed);
  Dialer d({"/a"});
  // The answer is well formed but names a protocol that was never proposed.
  EXPECT_FALSE(d.feed(concat({encode_message("/multistream/1.0.0"), encode_message("/b")})).ok());
}

}  // namespace
}  // namespace kovra::p2p::multistream
