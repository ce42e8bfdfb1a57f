/*
 * Checks that Multiaddr converts between text, components and bytes without loss and refuses
 * malformed input in both forms. The first test goes from text to bytes and back, then pins exact
 * bytes, because a round trip alone would accept an encoding that is consistent but wrong. The
 * middle tests cover components whose values are encoded data themselves, and the last two expect
 * an error result for each broken input.
 */
#include "p2p/core/multiaddr.h"

#include <gtest/gtest.h>

namespace kovra::p2p {
namespace multiaddr_test {

// Each pair of hex digits becomes one byte, so "0fa1" gives 0x0f, 0xa1. Comparing i + 1 with the
// size handles empty input and leaves out a last unpaired digit.
Bytes unhex_addr(std::string_view s) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

TEST(Multiaddr, TextAndBinaryFormsOfEachProtocol) {
  const std::string cases[] = {
      "/ip4/127.0.0.1/tcp/4001",
      "/ip4/0.0.0.0/tcp/4101/ws",
      "/ip6/::1/udp/9092/quic-v1",
      "/ip6/2001:db8::8a2e:370:7334/tcp/1/wss",
      "/dns4/example.com/tcp/443",
      "/dns/localhost/tcp/1",
      "/dns6/a/tcp/2",
      "/ip4/1.2.3.4/udp/9090/webrtc-direct",
      "/p2p-circuit",
  };
  for (const auto& text : cases) {
    auto ma = Multiaddr::parse(text);
    // ASSERT rather than EXPECT, because the next lines dereference ma; error() is evaluated only
    // when ok() is false.
    ASSERT_TRUE(ma.ok()) << text << ": " << ma.error().message();
    EXPECT_EQ(ma->to_string(), text);
    auto back = Multiaddr::from_bytes(ma->to_bytes());
    ASSERT_TRUE(back.ok()) << text;
    EXPECT_EQ(*back, *ma);
  }
  // Binary forms fixed by the multicodec table.
  EXPECT_EQ(Multiaddr::parse("/ip4/127.0.0.1/tcp/4001")->to_bytes(), unhex_addr("047f000001060fa1"));
  // ws has no value, so it adds only its code, a two-byte uvarint: dd 03 is 0x5d + 3 * 128 = 477.
  EXPECT_EQ(Multiaddr::parse("/ip4/127.0.0.1/tcp/4001/ws")->to_bytes(), unhex_addr("047f000001060fa1dd03"));
  // A name has no fixed size, so its length comes first: 0b for the 11 characters of example.com.
  // Port 443 follows in big-endian order as 01 bb.
  EXPECT_EQ(Multiaddr::parse("/dns4/example.com/tcp/443")->to_bytes(),
            unhex_addr("360b6578616d706c652e636f6d0601bb"));
  EXPECT_EQ(Multiaddr::parse("/ip4/127.0.0.1/udp/9092/quic-v1")->to_bytes(),
            unhex_addr("047f00000191022384cd03"));
}

TEST(Multiaddr, PeerIdComponent) {
  const std::string id = "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq";
  auto ma = Multiaddr::parse("/ip4/10.0.0.1/tcp/4001/p2p/" + id);
  ASSERT_TRUE(ma.ok());
  ASSERT_TRUE(ma->peer_id().has_value());
  EXPECT_EQ(ma->peer_id()->to_base58(), id);
  EXPECT_EQ(ma->without_peer_id().to_string(), "/ip4/10.0.0.1/tcp/4001");
  EXPECT_EQ(ma->without_peer_id().with_peer_id(*ma->peer_id()), *ma);
  // "/ipfs/" is the old name of "/p2p/"; CIDv1 ids are accepted too.
  auto old = Multiaddr::parse("/ipfs/" + id);
  ASSERT_TRUE(old.ok());
  EXPECT_EQ(old->to_string(), "/p2p/" + id);
  auto cid = Multiaddr::parse("/p2p/bafzaajaiaejcahwr5d5ofrfbis4l5d6uwr57hu5tjodrypfm6yaq6dsc2r2pzyt6");
  ASSERT_TRUE(cid.ok());
  // The CID wraps the same multihash, so to_string() gives the base58 spelling and not the one
  // that was parsed.
  EXPECT_EQ(cid->to_string(), "/p2p/" + id);
  // A relayed address.
  auto relayed = Multiaddr::parse("/ip4/1.2.3.4/tcp/1/p2p/" + id + "/p2p-circuit/p2p/" + id);
  ASSERT_TRUE(relayed.ok());
  EXPECT_EQ(relayed->components().size(), 5u);
  EXPECT_EQ(relayed->components()[3].protocol, Protocol::kP2pCircuit);
}

TEST(Multiaddr, Certhash) {
  const std::string text =
      "/ip4/1.2.3.4/udp/9090/webrtc-direct/certhash/"
      "uEiDDq4_xNyDorZBH3TlGazyJdOWSwvo4PUo5YHFMrvDE8g";
  auto ma = Multiaddr::parse(text);
  ASSERT_TRUE(ma.ok()) << ma.error().message();
  EXPECT_EQ(ma->to_string(), text);
  // The value is kept as a decoded multihash: one byte of code, one of length and 32 of digest.
  EXPECT_EQ(ma->components().back().value.size(), 34u);
  EXPECT_EQ(*Multiaddr::from_bytes(ma->to_bytes()), *ma);
}

TEST(Multiaddr, RejectsMalformedText) {
  const std::string bad[] = {
      "",
      "ip4/1.2.3.4",
      "/ip4/1.2.3",
      "/ip4/256.0.0.1",
      "/ip4/1.2.3.4/tcp",
      "/ip4/1.2.3.4/tcp/65536",
      "/ip4/1.2.3.4/tcp/-1",
      "/ip4/1.2.3.4/tcp/80x",
      "/ip6/::g",
      "/foo/1",
      "/p2p/notapeerid",
      "/dns4//tcp/1",
  };
  for (const auto& t : bad) EXPECT_FALSE(Multiaddr::parse(t).ok()) << t;
}

TEST(Multiaddr, RejectsMalformedBytes) {
  const Bytes bad[] = {
      {},
      {0x04, 0x7f, 0x00},              // truncated ip4
      {0x06, 0x0f},                    // truncated port
      {0x36, 0x05, 'a'},               // dns4 length past the end
      {0xff, 0xff, 0x03},              // unknown code
      {0xa5, 0x03, 0x02, 0x00, 0x00},  // p2p value that is no peer id
  };
  for (const auto& b : bad) EXPECT_FALSE(Multiaddr::from_bytes(b).ok());
}

}  // namespace multiaddr_test
}  // namespace kovra::p2p
