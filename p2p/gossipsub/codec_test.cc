#include "p2p/gossipsub/codec.h"

#include <gtest/gtest.h>

#include "p2p/core/varint.h"

namespace kovra::p2p::gossipsub {
namespace {

pb::RPC sample_rpc() {
  pb::RPC rpc;
  auto* sub = rpc.add_subscriptions();
  sub->set_subscribe(true);
  sub->set_topic_id("kovra-ledger-tx");
  auto* m = rpc.add_publish();
  m->set_from("peer");
  m->set_data(std::string(300, 'x'));
  m->set_seqno(std::string(8, '\1'));
  m->set_topic("kovra-ledger-tx");
  auto* c = rpc.mutable_control();
  c->add_ihave()->set_topic_id("kovra-work");
  c->mutable_ihave(0)->add_message_ids("id1");
  c->add_iwant()->add_message_ids("id2");
  c->add_graft()->set_topic_id("kovra-work");
  auto* prune = c->add_prune();
  prune->set_topic_id("kovra-work");
  prune->set_backoff(60);
  c->add_idontwant()->add_message_ids("id3");
  return rpc;
}

TEST(RpcCodec, FramesSurviveArbitrarySplits) {
  const pb::RPC rpc = sample_rpc();
  Bytes stream = encode_frame(rpc);
  append(stream, encode_frame(pb::RPC{}));  // an empty RPC is a valid frame
  append(stream, encode_frame(rpc));
  for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, stream.size()}) {
    RpcReader reader;
    std::vector<pb::RPC> got;
    for (std::size_t off = 0; off < stream.size(); off += chunk) {
      ASSERT_TRUE(reader.feed(ByteView(stream).subspan(off, std::min(chunk, stream.size() - off)))
                      .ok());
      while (auto r = reader.poll()) got.push_back(std::move(*r));
    }
    ASSERT_EQ(got.size(), 3u) << "chunk " << chunk;
    EXPECT_EQ(got[0].SerializeAsString(), rpc.SerializeAsString());
    EXPECT_EQ(got[1].ByteSizeLong(), 0u);
    EXPECT_EQ(got[2].control().idontwant(0).message_ids(0), "id3");
    EXPECT_EQ(got[2].control().prune(0).backoff(), 60u);
  }
}

TEST(RpcCodec, RefusesOversizeFramesAndGarbage) {
  {
    RpcReader reader(100);
    Bytes frame;
    append_uvarint(frame, 101);  // refused from the length alone
    EXPECT_FALSE(reader.feed(frame).ok());
    EXPECT_FALSE(reader.feed(encode_frame(pb::RPC{})).ok()) << "a failed stream stays failed";
  }
  {
    RpcReader reader;
    const Bytes frame = {0x03, 0x0a, 0xff, 0xff};  // field 1, length past the end
    EXPECT_FALSE(reader.feed(frame).ok());
  }
  {
    RpcReader reader;
    const Bytes frame = {0x80, 0x00};  // non-minimal varint length
    EXPECT_FALSE(reader.feed(frame).ok());
  }
  {
    RpcReader reader;
    Bytes frame;
    append_uvarint(frame, 50);
    frame.resize(frame.size() + 10);
    EXPECT_TRUE(reader.feed(frame).ok()) << "a partial frame waits for more";
    EXPECT_FALSE(reader.poll().has_value());
  }
}

}  // namespace
}  // namespace kovra::p2p::gossipsub
