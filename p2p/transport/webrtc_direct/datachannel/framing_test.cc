/*
 * Pins the encoder to fixed wire bytes, then runs frames through the decoder whole, split and
 * packed, and ends with input it must accept or refuse. Each case with a FrameDecoder builds a new
 * one, because state carries over between feeds and an error is permanent.
 */
#include "p2p/transport/webrtc_direct/datachannel/framing.h"

#include <gtest/gtest.h>

namespace kovra::p2p::webrtc_direct {
namespace framing_test {

// The values run 1, 8, 15 and so on, and repeat only after 256 bytes, so a lost or shifted piece
// shows up in a comparison.
Bytes filled(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return b;
}

TEST(Framing, WireBytesMatchTheProtobufEncoding) {
  // What js-libp2p and go-libp2p put on a channel for these messages.
  EXPECT_EQ(encode_frame(Flag::kFin, {}), (Bytes{0x02, 0x08, 0x00}));
  EXPECT_EQ(encode_frame(Flag::kFinAck, {}), (Bytes{0x02, 0x08, 0x03}));
  // Body length 4, then key 0x12 (field 2, length-delimited), payload length 2 and the two
  // letters.
  EXPECT_EQ(encode_frame(std::nullopt, as_bytes("hi")), (Bytes{0x04, 0x12, 0x02, 'h', 'i'}));
}

TEST(Framing, RoundTripsUpToTheFrameLimit) {
  struct Case {
    std::optional<Flag> flag;
    std::size_t payload;
  };
  for (const Case& c : {Case{std::nullopt, 1}, Case{Flag::kFin, 0}, Case{Flag::kStopSending, 0},
                        Case{Flag::kReset, 3}, Case{std::nullopt, kMaxFramePayload},
                        Case{Flag::kFinAck, kMaxFramePayload}}) {
    const Bytes payload = filled(c.payload);
    const Bytes wire = encode_frame(c.flag, payload);
    // The kFinAck case with the largest payload lands exactly on the limit: 2 + 2 + 3 + 16377 =
    // 16384.
    EXPECT_LE(wire.size(), kMaxFrameSize);
    FrameDecoder d;
    ASSERT_TRUE(d.feed(wire).ok());
    auto f = d.next();
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->flag, c.flag);
    EXPECT_EQ(f->payload, payload);
    EXPECT_FALSE(d.next().has_value());
  }
}

TEST(Framing, FramesSplitOrPackedAnyWayAreCutTheSame) {
  Bytes wire;
  append_frame(wire, std::nullopt, filled(300));
  append_frame(wire, Flag::kFin, {});
  append_frame(wire, std::nullopt, as_bytes("x"));
  // The frames take 305, 3 and 4 bytes, 312 in all. Step 1 splits even the two-byte length prefix,
  // 299 ends the first frame in the same feed that brings the other two, and 1000 delivers
  // everything at once.
  for (std::size_t step : {1u, 2u, 5u, 299u, 1000u}) {
    FrameDecoder d;
    std::vector<Frame> got;
    for (std::size_t at = 0; at < wire.size(); at += step) {
      ASSERT_TRUE(d.feed(ByteView(wire).subspan(at, std::min(step, wire.size() - at))).ok());
      while (auto f = d.next()) got.push_back(std::move(*f));
    }
    ASSERT_EQ(got.size(), 3u) << "step " << step;
    EXPECT_EQ(got[0].payload, filled(300));
    EXPECT_EQ(got[1].flag, Flag::kFin);
    EXPECT_EQ(to_string(got[2].payload), "x");
    EXPECT_EQ(d.pending(), 0u);
  }
}

TEST(Framing, ToleratesWhatProtobufAllows) {
  struct Case {
    const char* name;
    Bytes body;
    std::optional<Flag> flag;
    std::string payload;
  };
  // Bodies only, without a length prefix, as parse_frame_body takes them. Keys 0x18 and 0x22 are
  // fields 3 and 4, which Message does not define.
  const std::vector<Case> cases = {
      {"unknown flag value", {0x08, 0x07}, std::nullopt, ""},
      {"unknown varint field", {0x18, 0x05, 0x12, 0x01, 'a'}, std::nullopt, "a"},
      {"unknown bytes field", {0x22, 0x02, 'z', 'z', 0x08, 0x00}, Flag::kFin, ""},
      {"flag after message", {0x12, 0x01, 'b', 0x08, 0x02}, Flag::kReset, "b"},
      {"empty body", {}, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto f = parse_frame_body(c.body);
    ASSERT_TRUE(f.ok()) << c.name;
    EXPECT_EQ(f->flag, c.flag) << c.name;
    EXPECT_EQ(to_string(f->payload), c.payload) << c.name;
  }
}

TEST(Framing, RefusesOversizedAndMalformedFramesForGood) {
  struct Case {
    const char* name;
    Bytes wire;
  };
  const std::vector<Case> cases = {
      // 16383 announced: with its two prefix bytes one past the limit, refused
      // before any of the body arrives.
      {"body over the limit", {0xff, 0x7f}},
      {"flag as bytes", {0x02, 0x0a, 0x00}},
      {"message as varint", {0x02, 0x10, 0x01}},
      {"message past the frame", {0x03, 0x12, 0x05, 'a'}},
      {"field number 0", {0x02, 0x00, 0x00}},
      {"truncated key", {0x01, 0x80}},
      {"group wire type", {0x02, 0x1b, 0x00}},
      {"non-minimal length prefix", {0x80, 0x00}},
  };
  for (const auto& c : cases) {
    FrameDecoder d;
    EXPECT_FALSE(d.feed(c.wire).ok()) << c.name;
    EXPECT_TRUE(d.failed()) << c.name;
    // This frame is valid by itself, so its refusal comes from the failed state.
    EXPECT_FALSE(d.feed(encode_frame(Flag::kFin, {})).ok()) << c.name << ": a failed decoder takes nothing more";
    EXPECT_FALSE(d.next().has_value()) << c.name;
  }
}

}  // namespace framing_test
}  // namespace kovra::p2p::webrtc_direct
