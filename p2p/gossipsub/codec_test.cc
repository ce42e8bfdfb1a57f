/*
 * Checks the codec by passing encoded RPCs back through RpcReader: a stream cut into chunks of
 * several sizes, input that must be refused, and one RPC too large for a single frame. Round trips
 * are judged mainly on serialized bytes, so a lost or altered entry shows up whatever field it is
 * in.
 */
#include "p2p/gossipsub/codec.h"

#include <gtest/gtest.h>

#include "p2p/core/varint.h"

namespace kovra::p2p::gossipsub {
namespace codec_test {

// Holds one entry of each kind that encode_frames splits out, so a kind dropped there would fail
// the splitting test.
pb::RPC sample_rpc() {
  pb::RPC rpc;
  auto* sub = rpc.add_subscriptions();
  sub->set_subscribe(true);
  sub->set_topic_id("kovra-ledger-tx");
  auto* m = rpc.add_publish();
  m->set_from("peer");
  // 300 bytes push the frame length past 127, so its varint takes two bytes and the one-byte
  // chunks below cut through the prefix itself.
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
    // A fresh reader would accept an empty RPC, so this failure can only come from the earlier
    // one.
    EXPECT_FALSE(reader.feed(encode_frame(pb::RPC{})).ok()) << "a failed stream stays failed";
  }
  {
    RpcReader reader;
    const Bytes frame = {0x03, 0x0a, 0xff, 0xff};  // field 1, length past the end
    // The three announced bytes are all there, so framing succeeds and it is decoding that refuses
    // them.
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

// An RPC too large for one frame is split without losing or reordering
// any entry, and every frame stays within the limit the reader enforces.
TEST(Codec, OversizedRpcIsSplitIntoFramesWithinTheLimit) {
  pb::RPC big = sample_rpc();
  for (int i = 0; i < 40; ++i) {
    auto* m = big.add_publish();
    m->set_data(std::string(60'000, static_cast<char>('a' + i % 26)));
    // The fill letters repeat after 26 messages; the topic still tells message 0 from message 26,
    // so a swap cannot pass unseen.
    m->set_topic("t" + std::to_string(i));
  }
  for (int t = 0; t < 8; ++t) {
    auto* ihave = big.mutable_control()->add_ihave();
    ihave->set_topic_id("topic" + std::to_string(t));
    // Each entry comes to about 139,000 bytes, so the eight together outgrow one frame and control
    // entries get split too.
    for (int i = 0; i < 5'000; ++i) ihave->add_message_ids("12D3KooWSomePeerIdText" + std::to_string(i));
  }
  constexpr std::size_t kLimit = 1 << 20;
  ASSERT_GT(big.ByteSizeLong(), kLimit);
  const auto frames = encode_frames(big, kLimit);
  ASSERT_GT(frames.size(), 1u);
  RpcReader reader(kLimit);
  pb::RPC joined;
  for (const Bytes& f : frames) {
    EXPECT_LE(f.size(), kLimit);
    ASSERT_TRUE(reader.feed(f).ok());
    while (auto rpc = reader.poll()) joined.MergeFrom(*rpc);
  }
  // MergeFrom appends repeated entries, so joined lists them in the order the frames carried them,
  // and equal bytes mean none was lost, doubled or moved within its list.
  EXPECT_EQ(joined.SerializeAsString(), big.SerializeAsString());

  // A small RPC stays one frame, byte for byte the plain encoding.
  const auto one = encode_frames(sample_rpc(), kLimit);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0], encode_frame(sample_rpc()));
}

}  // namespace codec_test
}  // namespace kovra::p2p::gossipsub
