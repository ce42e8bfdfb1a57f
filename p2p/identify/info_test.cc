/*
 * Checks the identify message codec in both directions: a full Info must survive encoding and
 * decoding, while hand-built bytes show which damage is tolerated and which is an error.
 */
#include "p2p/identify/info.h"

#include <gtest/gtest.h>

namespace kovra::p2p::identify {
namespace info_test {

TEST(IdentifyInfo, RoundTrips) {
  Info info;
  info.public_key = Ed25519Keypair::generate().public_key();
  info.protocol_version = "/kovra/1.0.0";
  info.agent_version = "kovra-p2p/0.1.0";
  info.listen_addrs = {*Multiaddr::parse("/ip4/10.0.0.1/tcp/4001"), *Multiaddr::parse("/ip4/10.0.0.1/tcp/4101/ws")};
  info.observed_addr = *Multiaddr::parse("/ip4/127.0.0.1/tcp/5555");
  info.protocols = {"/ipfs/id/1.0.0", "/ipfs/ping/1.0.0"};
  auto back = decode_info(encode_info(info));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->public_key, info.public_key);
  EXPECT_EQ(back->protocol_version, info.protocol_version);
  EXPECT_EQ(back->agent_version, info.agent_version);
  EXPECT_EQ(back->listen_addrs, info.listen_addrs);
  EXPECT_EQ(back->observed_addr, info.observed_addr);
  EXPECT_EQ(back->protocols, info.protocols);
}

TEST(IdentifyInfo, SkipsUnknownAddressesAndRejectsGarbage) {
  // listenAddrs (field 2) holding one unknown protocol code, then one good address.
  Bytes msg{0x12, 0x03, 0xff, 0xff, 0x03};
  const Bytes good = Multiaddr::parse("/ip4/1.2.3.4/tcp/1")->to_bytes();
  // The tag is the field number and wire type packed together, (2 << 3) | 2 = 0x12. The size fits
  // in one byte because lengths below 128 take a single varint byte.
  msg.push_back(0x12);
  msg.push_back(static_cast<std::uint8_t>(good.size()));
  append(msg, good);
  auto info = decode_info(msg);
  ASSERT_TRUE(info.ok());
  ASSERT_EQ(info->listen_addrs.size(), 1u);
  EXPECT_EQ(info->listen_addrs[0].to_string(), "/ip4/1.2.3.4/tcp/1");
  EXPECT_FALSE(decode_info(Bytes{0x0a, 0x05, 0x01}).ok());        // truncated field
  // This one is a well-formed message whose key field holds 2 bytes, so it passes the protobuf
  // parser and fails in PublicKey::decode.
  EXPECT_FALSE(decode_info(Bytes{0x0a, 0x02, 0x08, 0x01}).ok());  // key without data
}

}  // namespace info_test
}  // namespace kovra::p2p::identify
