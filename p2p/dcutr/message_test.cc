/*
 * Checks the hole punch message encoding in both directions: round trips, wire numbers, refused
 * bodies, skipped addresses and the size limit. Some cases use the generated protobuf type
 * directly, to see or build bodies that encode and decode would hide.
 */
#include "p2p/dcutr/message.h"

#include <gtest/gtest.h>

#include "p2p/dcutr/holepunch.pb.h"

namespace kovra::p2p::dcutr {
namespace message_test {

Multiaddr addr(const char* text) { return Multiaddr::parse(text).value(); }

TEST(HolePunchMessage, RoundTripsBothKinds) {
  const Message connect{MessageType::kConnect, {addr("/ip4/11.0.0.1/tcp/4001"), addr("/ip6/2606:4700::1/udp/9/quic-v1")}};
  EXPECT_EQ(decode(encode(connect)).value(), connect);
  const Message sync{MessageType::kSync, {}};
  EXPECT_EQ(decode(encode(sync)).value(), sync);
}

TEST(HolePunchMessage, WireValuesAreTheLibp2pOnes) {
  // Other implementations match on these numbers, not on names.
  pb::HolePunch raw;
  // Parsed without decode, so the same mistake in both directions could not cancel out.
  const Bytes body = encode(Message{MessageType::kSync, {}});
  ASSERT_TRUE(raw.ParseFromArray(body.data(), static_cast<int>(body.size())));
  EXPECT_EQ(static_cast<int>(raw.type()), 300);
  raw.set_type(pb::HolePunch::CONNECT);
  EXPECT_EQ(static_cast<int>(raw.type()), 100);
}

TEST(HolePunchMessage, RefusesBodiesWithoutAKnownType) {
  EXPECT_FALSE(decode(Bytes{}).ok());               // no type at all
  EXPECT_FALSE(decode(Bytes{0x08, 0x05}).ok());     // type 5 is not one of ours
  EXPECT_FALSE(decode(Bytes{0x12, 0x10, 0x01}).ok());  // truncated field
}

TEST(HolePunchMessage, SkipsAddressesThatDoNotParse) {
  pb::HolePunch raw;
  raw.set_type(pb::HolePunch::CONNECT);
  // The bad entry comes first, so a decoder that stopped there would lose the good one.
  raw.add_obsaddrs("\xff\xff\xff");
  const Bytes good = addr("/ip4/11.0.0.1/tcp/4001").to_bytes();
  raw.add_obsaddrs(std::string(good.begin(), good.end()));
  const std::string body = raw.SerializeAsString();
  auto m = decode(Bytes(body.begin(), body.end()));
  ASSERT_TRUE(m.ok());
  ASSERT_EQ(m->addresses.size(), 1u);
  EXPECT_EQ(m->addresses[0], addr("/ip4/11.0.0.1/tcp/4001"));
}

TEST(HolePunchMessage, StaysWithinTheSizePeersAccept) {
  Message big{MessageType::kConnect, {}};
  // Each address takes 23 bytes, 25 with tag and length, so 400 need about 10,000 bytes and
  // roughly 160 fit.
  for (int i = 0; i < 400; ++i) big.addresses.push_back(addr("/ip6/2606:4700::1/udp/9092/quic-v1"));
  const Bytes body = encode(big);
  EXPECT_LE(body.size(), kMaxMessageSize);
  auto back = decode(body);
  ASSERT_TRUE(back.ok());
  // The lower bound catches trimming far too much; the upper one proves that trimming happened.
  EXPECT_GT(back->addresses.size(), 50u);
  EXPECT_LT(back->addresses.size(), big.addresses.size());
}

}  // namespace message_test
}  // namespace kovra::p2p::dcutr
