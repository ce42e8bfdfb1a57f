/*
 * Checks that the frame an Outbound writes piecewise, from its rpc and its shared messages, equals
 * the encoding of the single RPC that to_rpc() merges them into. Each case fills a fresh Outbound,
 * and that merged RPC serves as the reference for both the bytes and the size.
 */
#include "p2p/gossipsub/outbound.h"

#include <gtest/gtest.h>

#include <functional>

#include "p2p/gossipsub/codec.h"
#include "p2p/gossipsub/message.h"

namespace kovra::p2p::gossipsub {
namespace outbound_test {

TEST(Outbound, FrameMatchesProtobufsEncodingOfTheMergedRpc) {
  const Ed25519Keypair key = Ed25519Keypair::from_seed(Bytes(32, 7)).value();
  const PeerId self = PeerId::from_public_key(key.public_key());
  auto one = std::make_shared<const pb::Message>(sign_message(key, self, "t", as_bytes("first"), 1));
  // 300 bytes of data need a two-byte varint length (0xac 0x02), where "first" needs one byte, so
  // both prefix widths are covered.
  auto big = std::make_shared<const pb::Message>(sign_message(key, self, "t", Bytes(300, 0xab), 2));

  const std::vector<std::pair<const char*, std::function<void(Outbound&)>>> cases = {
      {"messages only", [&](Outbound& o) { o.publish = {one, big}; }},
      {"control only", [](Outbound& o) { o.rpc.mutable_control()->add_graft()->set_topic_id("t"); }},
      {"everything",
       [&](Outbound& o) {
         auto* sub = o.rpc.add_subscriptions();
         sub->set_subscribe(true);
         sub->set_topic_id("t");
         o.rpc.mutable_control()->add_idontwant()->add_message_ids("id");
         o.publish = {big, one, big};  // the same message twice stays twice
       }},
      {"messages already in the rpc come first",
       [&](Outbound& o) {
         *o.rpc.add_publish() = *big;
         // Protobuf writes publish (field 2) before control (field 3), so the appended messages
         // must land between parts of rpc, not after it.
         o.rpc.mutable_control()->add_prune()->set_topic_id("t");
         o.publish = {one};
       }},
      {"empty control part", [&](Outbound& o) { o.rpc.mutable_control(); o.publish = {one}; }},
  };
  for (const auto& [name, build] : cases) {
    Outbound o{self, {}, {}};
    build(o);
    const Bytes expected = encode_frame(o.to_rpc());
    Bytes frame = {0xee};  // appended after what is already there
    o.append_frame(frame);
    EXPECT_EQ(Bytes(frame.begin() + 1, frame.end()), expected) << name;
    // body_size() leaves out the frame's length prefix, hence the comparison with the bare
    // protobuf size.
    EXPECT_EQ(o.body_size(), o.to_rpc().ByteSizeLong()) << name;
    Bytes again;
    o.append_frame(again);
    EXPECT_EQ(again, expected) << name << ": encoding leaves the messages as they were";
  }
}

}  // namespace outbound_test
}  // namespace kovra::p2p::gossipsub
