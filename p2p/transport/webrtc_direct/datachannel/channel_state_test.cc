#include "p2p/transport/webrtc_direct/datachannel/channel_state.h"

#include <gtest/gtest.h>

namespace kovra::p2p::webrtc_direct {
namespace channel_state_test {

// Two ends of one channel; messages are carried by hand.
struct Pair {
  ChannelState a, b;

  // Moves every queued control message from one end to the other.
  static void carry_control(ChannelState& from, ChannelState& to) {
    while (from.has_control()) {
      Bytes m = from.front_control();
      from.pop_control();
      (void)to.receive(m);
    }
  }
  void carry() {
    for (int i = 0; i < 4; ++i) {
      carry_control(a, b);
      carry_control(b, a);
    }
  }
  static std::string read_all(ChannelState& s) {
    std::string out(s.unread(), '\0');
    s.read(std::span(reinterpret_cast<std::uint8_t*>(out.data()), out.size()));
    return out;
  }
};

Bytes data_message(std::string_view text) { return encode_frame(std::nullopt, as_bytes(text)); }

TEST(ChannelState, BothSidesCloseWithFinAndFinAck) {
  Pair p;
  ASSERT_TRUE(p.b.receive(data_message("request")).ok());
  p.a.close_write();
  EXPECT_TRUE(p.a.write_closed());
  EXPECT_FALSE(p.a.frame_data(as_bytes("late")).ok());
  p.carry();
  // b read to the end and acknowledged the FIN; a knows it got there.
  EXPECT_EQ(Pair::read_all(p.b), "request");
  EXPECT_TRUE(p.b.read_finished());
  EXPECT_TRUE(p.a.fin_acked());
  EXPECT_FALSE(p.a.closable()) << "b may still send";
  EXPECT_FALSE(p.b.closable()) << "b's own FIN is not out yet";

  auto reply = p.b.frame_data(as_bytes("response"));
  ASSERT_TRUE(reply.ok());
  ASSERT_TRUE(p.a.receive(reply->message).ok());
  p.b.close_write();
  p.carry();
  EXPECT_EQ(Pair::read_all(p.a), "response");
  EXPECT_TRUE(p.a.read_finished());
  EXPECT_TRUE(p.a.closable());
  EXPECT_TRUE(p.b.closable());
  EXPECT_FALSE(p.a.has_control());
  EXPECT_FALSE(p.b.has_control());
}

TEST(ChannelState, FinWithoutItsAckKeepsTheChannelOpen) {
  Pair p;
  p.a.close_write();
  p.b.close_write();
  // Both FINs cross; the FIN_ACKs queued behind them are lost.
  const Bytes fin_a = p.a.front_control(), fin_b = p.b.front_control();
  p.a.pop_control();
  p.b.pop_control();
  ASSERT_TRUE(p.b.receive(fin_a).ok());
  ASSERT_TRUE(p.a.receive(fin_b).ok());
  while (p.a.has_control()) p.a.pop_control();
  while (p.b.has_control()) p.b.pop_control();
  EXPECT_FALSE(p.a.closable());
  EXPECT_FALSE(p.b.closable());
}

TEST(ChannelState, FaultsResetTheStreamAndNothingElse) {
  struct Case {
    const char* name;
    std::vector<Bytes> messages;
  };
  Bytes huge{0xff, 0x7f};  // announces a frame past 16 KiB
  Bytes after_fin = encode_frame(Flag::kFin, {});
  append(after_fin, data_message("more"));
  const std::vector<Case> cases = {
      {"oversized frame", {data_message("ok"), huge}},
      {"malformed frame", {Bytes{0x02, 0x0a, 0x00}}},
      {"data after FIN", {after_fin}},
  };
  for (const auto& c : cases) {
    ChannelState s;
    Status last;
    for (const auto& m : c.messages) last = s.receive(m);
    EXPECT_FALSE(last.ok()) << c.name;
    EXPECT_TRUE(s.is_reset()) << c.name;
    EXPECT_TRUE(s.closable()) << c.name;
    ASSERT_TRUE(s.has_control()) << c.name;
    EXPECT_EQ(s.front_control(), encode_frame(Flag::kReset, {})) << c.name;
    EXPECT_NE(s.read_error(), nullptr) << c.name;
    EXPECT_EQ(s.unread(), 0u) << c.name;
    EXPECT_FALSE(s.frame_data(as_bytes("x")).ok()) << c.name;
  }
}

TEST(ChannelState, PeerResetDropsWhatWasUnreadAndSendsNothingBack) {
  ChannelState s;
  ASSERT_TRUE(s.receive(data_message("unread")).ok());
  s.close_write();  // a FIN still queued
  ASSERT_TRUE(s.receive(encode_frame(Flag::kReset, {})).ok());
  EXPECT_TRUE(s.is_reset());
  EXPECT_EQ(s.unread(), 0u);
  EXPECT_FALSE(s.has_control());
  EXPECT_TRUE(s.closable());
}

TEST(ChannelState, StopSendingEndsOneDirectionOnly) {
  Pair p;
  p.a.stop_reading();
  p.carry();
  // b may no longer write but still reads; a discards data yet acts on flags.
  EXPECT_TRUE(p.b.stop_received());
  EXPECT_FALSE(p.b.frame_data(as_bytes("x")).ok());
  ASSERT_TRUE(p.b.receive(data_message("to b")).ok());
  EXPECT_EQ(Pair::read_all(p.b), "to b");
  ASSERT_TRUE(p.a.receive(data_message("dropped")).ok());
  EXPECT_EQ(p.a.unread(), 0u);
  p.b.close_write();
  p.a.close_write();
  p.carry();
  EXPECT_TRUE(p.a.fin_received());
  EXPECT_TRUE(p.b.fin_acked()) << "a answered b's FIN although it reads nothing";
  EXPECT_TRUE(p.a.closable());
  EXPECT_TRUE(p.b.closable());
}

TEST(ChannelState, ChannelGoneKeepsWhatArrivedReadable) {
  // The handshake channel: the peer sends its last message and closes the
  // channel at once; the message must still be read.
  ChannelState s;
  ASSERT_TRUE(s.receive(data_message("last handshake message")).ok());
  s.channel_closed();
  EXPECT_TRUE(s.write_closed());
  EXPECT_EQ(Pair::read_all(s), "last handshake message");
  std::uint8_t buf[4];
  EXPECT_EQ(s.read(buf), 0u);
  EXPECT_EQ(ChannelState().read(buf), 0u);  // nothing ever arrived: no buffer at all
  EXPECT_FALSE(s.read_finished());
  ASSERT_NE(s.read_error(), nullptr);
  EXPECT_TRUE(s.closable());
}

TEST(ChannelState, WritesAreCutIntoFramesThatFitTheLimit) {
  ChannelState s;
  const Bytes big(3 * kMaxFramePayload + 5, 0xab);
  std::size_t done = 0;
  std::size_t frames = 0;
  ChannelState peer(big.size() + 1);
  while (done < big.size()) {
    auto f = s.frame_data(ByteView(big).subspan(done));
    ASSERT_TRUE(f.ok());
    EXPECT_LE(f->message.size(), kMaxFrameSize);
    ASSERT_TRUE(peer.receive(f->message).ok());
    done += f->consumed;
    ++frames;
  }
  EXPECT_EQ(frames, 4u);
  EXPECT_EQ(peer.unread(), big.size());
  EXPECT_FALSE(peer.over_limit());
}

}  // namespace channel_state_test
}  // namespace kovra::p2p::webrtc_direct
