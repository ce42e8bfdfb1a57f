/*
 * Feeds packets through the gossip handler as JSON and checks what reaches the gradient queue, the
 * browser work queue, the log and the published messages. Delivery goes through
 * handle_gossip_message, so the choice of handler by topic is exercised together with the
 * decoding. The tests read shared state with try_lock().value(), which relies on each delivery
 * having let go of its locks by the time run returns.
 */
#include "main/events/training_packets.h"

#include "core/clock.h"
#include "core/hex.h"
#include "main/events/gossip_handling.h"
#include "main/events/node_topics.h"
#include "main/events/test_support.h"
#include "network/obfuscation.h"
#include "network/tensor_wire.h"
#include "network/training_packet.h"

namespace kovra::events {
namespace training_packets_test {

using testing::fresh_peer;
using testing::run;

class TrainingPacketTest : public testing::NodeFixture {
 protected:
  void deliver(std::string_view topic, const network::TrainingGossipPacket& packet) {
    std::string data;
    network::serialize_json(packet, data);
    deliver_raw(topic, data);
  }
  // The gossip envelope names a random peer unrelated to sender_, so an answer addressed to
  // sender_ can only have taken that id from the packet itself.
  void deliver_raw(std::string_view topic, std::string_view data) {
    p2p::PeerId from = fresh_peer();
    run(handle_gossip_message(ctx_, GossipMessage{from, "id", from, p2p::Bytes(data.begin(), data.end()), 1,
                                                  std::string(topic)}));
  }
  // The name "hidden" and shape {2, 3} differ from those of frame_, which lets a test tell whether
  // a queued item was built from the packet or from the frame. Neither chunk nor blob is set;
  // tests add the one they need.
  network::ForwardPassActivation activation(std::optional<std::string> target) {
    network::ForwardPassActivation a;
    a.request_id = "req-1";
    a.step_id = "step-1";
    a.source_peer_id = sender_;
    a.target_peer_id = std::move(target);
    a.target_peer_pool = std::vector<std::string>{self(), "other"};
    a.tensor_name = "hidden";
    a.shape = {2, 3};
    a.format = network::TensorDtype::Bf16;
    a.created_at_ms = 5;
    return a;
  }
  void add_session(std::string model, u128 expires_at_ms) {
    api::BrowserLayerSession s;
    // The id is built before model is moved away. Its suffix is the expiry modulo 1000, so an
    // expiry ending in 60123 gives "123".
    s.session_id = "session-" + model + std::to_string(static_cast<uint64_t>(expires_at_ms % 1000));
    s.model_id = std::move(model);
    s.obfuscation_key.fill(0x42);
    s.expires_at_ms = expires_at_ms;
    state_.browser_sessions->try_lock().value()->emplace(s.session_id, s);
  }
  size_t browser_items() { return state_.browser_work_queue->try_lock().value()->size(); }

  std::string sender_ = fresh_peer().to_base58();
  network::TensorWireFrame frame_{"frame-tensor", {4, 2}, {1, 2, 3, 4, 5, 6, 7, 8}, 3};
};

TEST(PeerIdTextEqTest, ExactTextOnly) {
  p2p::PeerId peer = testing::fresh_peer();
  EXPECT_TRUE(peer_id_text_eq(peer.to_base58(), peer));
  EXPECT_FALSE(peer_id_text_eq(std::nullopt, peer));
  EXPECT_FALSE(peer_id_text_eq(peer.to_base58() + " ", peer));
  // The CID form names the same peer but is different text, and the comparison is on text alone.
  EXPECT_FALSE(peer_id_text_eq(peer.to_cid(), peer));
}

TEST_F(TrainingPacketTest, ThePacketTypeDecidesNotTheTopic) {
  network::BackwardPassGradient g;
  g.request_id = "r";
  g.microbatch_id = "mb";
  // The gradient arrives on the forward topic and must still land in the gradient queue; further
  // down, the activation arrives on the backward topic.
  deliver(kForwardPassTopic, network::TrainingGossipPacket{g});
  EXPECT_EQ(state_.backward_gradients->try_lock().value()->size(), 1u);
  EXPECT_EQ(logs_.count("received backward-pass gradient packet"), 1u);
  deliver(kBackwardPassTopic, network::TrainingGossipPacket{activation(self())});
  EXPECT_EQ(logs_.count("received forward-pass activation packet"), 1u);
  // No browser session has been added, so the activation addressed to this node is echoed, which
  // accounts for the one publication.
  EXPECT_EQ(network_.published_on(kForwardResultTopic).size(), 1u);
  deliver_raw(kForwardPassTopic, "{\"packet_type\":\"sideways\",\"payload\":{}}");
  EXPECT_EQ(logs_.count("invalid training gossip packet; ignoring"), 1u);
}

TEST_F(TrainingPacketTest, ActivationsForOtherPeersAreOnlyLogged) {
  // One activation has no target and the other names a different peer. Both list this node in
  // target_peer_pool, so the test also shows that being in the pool is not enough to act.
  for (std::optional<std::string> target : {std::optional<std::string>(), std::optional<std::string>("other")}) {
    deliver(kForwardPassTopic, network::TrainingGossipPacket{activation(target)});
  }
  EXPECT_EQ(logs_.count("received forward-pass activation packet"), 2u);
  // The last line belongs to the second delivery. The quotes inside Some("other") appear escaped
  // because the log line is itself JSON.
  auto line = logs_.with_message("received forward-pass activation packet").back();
  EXPECT_NE(line.find(R"x("target_peer":"Some(\"other\")")x"), std::string::npos) << line;
  EXPECT_TRUE(network_.published.empty());
}

TEST_F(TrainingPacketTest, EchoGoesBackToTheSenderWithTheTensorUnchanged) {
  auto in = activation(self());
  in.chunk = network::TensorChunkRef{0, 1, 3, std::nullopt, "wire1:abc"};  // odd hex: no frame
  // A live session for the right model exists, so the echo can only be due to the chunk that does
  // not decode.
  add_session(state_.model_id, now_ms() + 60000);
  u128 before = now_ms();
  deliver(kForwardPassTopic, network::TrainingGossipPacket{in});
  auto sent = network_.published_on(kForwardResultTopic);
  ASSERT_EQ(sent.size(), 1u);
  auto packet = network::read_training_packet_json(sent[0].data);
  ASSERT_TRUE(packet.ok());
  auto out = std::get<network::ForwardPassActivation>(packet->pass);
  EXPECT_EQ(out.source_peer_id, self());
  EXPECT_EQ(out.target_peer_id, sender_);
  EXPECT_GE(*out.created_at_ms, before);
  // The three fields that the echo rewrites are set back to their input values, so that the
  // comparison of whole structs covers everything else, the chunk included.
  out.source_peer_id = in.source_peer_id;
  out.target_peer_id = in.target_peer_id;
  out.created_at_ms = in.created_at_ms;
  EXPECT_EQ(out, in);
  EXPECT_EQ(browser_items(), 0u);
}

TEST_F(TrainingPacketTest, BrowserHostGetsTheObfuscatedFrame) {
  auto chunk = network::tensor_wire_chunk(frame_);
  ASSERT_TRUE(chunk.ok());
  struct Case {
    const char* name;
    std::string session_model;
    int64_t expires_in_ms;
    bool with_chunk;
    bool queued;
  };
  // The first row meets every condition for queueing, and each later row breaks exactly one of
  // them. Every activation must come out in one place: the browser queue or the forward-result
  // topic.
  const Case cases[] = {
      {"live session of the model", "default-model", 60000, true, true},
      {"session expired", "default-model", 0, true, false},
      {"model differs in case", "Default-Model", 60000, true, false},
      {"blob only", "default-model", 60000, false, false},
  };
  for (const Case& c : cases) {
    state_.browser_sessions->try_lock().value()->clear();
    state_.browser_work_queue->try_lock().value()->clear();
    network_.published.clear();
    // With an offset of 0 the expiry is no later than the handler's own clock reading, so a
    // session that ends in the current millisecond has to count as expired.
    add_session(c.session_model, static_cast<u128>(static_cast<int64_t>(now_ms()) + c.expires_in_ms));
    auto a = activation(self());
    if (c.with_chunk) {
      a.chunk = *chunk;
    } else {
      a.blob_ref = network::TensorBlobRef{"https://blob.invalid/x", 8, std::nullopt, std::nullopt};
    }
    deliver(kForwardPassTopic, network::TrainingGossipPacket{a});
    EXPECT_EQ(browser_items(), c.queued ? 1u : 0u) << c.name;
    EXPECT_EQ(network_.published_on(kForwardResultTopic).size(), c.queued ? 0u : 1u) << c.name;
    // The expired session must be removed from the map, not merely passed over.
    if (c.expires_in_ms <= 0) {
      EXPECT_TRUE(state_.browser_sessions->try_lock().value()->empty()) << c.name;
    }
  }
  // Look at one queued item closely.
  state_.browser_work_queue->try_lock().value()->clear();
  // The session from the last row is still live, so either of the two may be chosen. Both carry
  // the same 0x42 key, so the checks below hold whichever it is.
  add_session("default-model", now_ms() + 60000);
  auto a = activation(self());
  a.chunk = *chunk;
  deliver(kForwardPassTopic, network::TrainingGossipPacket{a});
  auto queue = state_.browser_work_queue->try_lock().value();
  ASSERT_EQ(queue->size(), 1u);
  const wire::BrowserLayerWorkItem& item = queue->front();
  EXPECT_EQ(item.work_id.size(), 36u);
  // In the 8-4-4-4-12 text form of a UUID, index 14 is the first digit of the third group, which
  // holds the version.
  EXPECT_EQ(item.work_id[14], '4');
  EXPECT_EQ(item.tensor_name, "frame-tensor");
  EXPECT_EQ(item.shape, frame_.shape);
  EXPECT_EQ(item.dtype, 3);
  EXPECT_EQ(item.request_id, "req-1");
  EXPECT_EQ(item.source_peer_id, sender_);
  // 24 hex digits are 12 bytes, the amount copied into nonce below.
  EXPECT_EQ(item.nonce_hex.size(), 24u);
  network::ObfuscationNonce nonce;
  auto nonce_bytes = hex_decode(item.nonce_hex).value();
  std::copy(nonce_bytes.begin(), nonce_bytes.end(), nonce.begin());
  std::array<uint8_t, 32> key;
  key.fill(0x42);
  auto hidden = hex_decode(item.obfuscated_tensor_hex).value();
  ASSERT_EQ(hidden.size(), frame_.payload.size());
  EXPECT_NE(hidden, frame_.payload);
  // Applying the same function again with the same key and nonce gives back the payload, so one
  // routine serves both directions.
  EXPECT_EQ(network::obfuscate_tensor_bytes(key, nonce, hidden), frame_.payload);
}

TEST_F(TrainingPacketTest, QueuesKeepTheirNewestEntries) {
  // Ids "0" to "128" are 129 gradients, one over the limit, so "0" is dropped and "1" becomes the
  // front.
  for (int i = 0; i < 129; ++i) {
    network::BackwardPassGradient g;
    g.request_id = std::to_string(i);
    deliver(kBackwardPassTopic, network::TrainingGossipPacket{g});
  }
  auto gradients = state_.backward_gradients->try_lock().value();
  ASSERT_EQ(gradients->size(), 128u);
  EXPECT_EQ(gradients->front().request_id, "1");
  gradients.release();

  // The session lasts ten minutes so that it outlives the 2049 deliveries below. If it expired
  // midway, the remaining activations would be echoed and the queue would come up short.
  add_session("default-model", now_ms() + 600000);
  auto a = activation(self());
  a.chunk = network::tensor_wire_chunk(frame_).value();
  // Steps "0" to "2048" are one more than the queue holds, so only step "0" is pushed out.
  for (int i = 0; i < 2049; ++i) {
    a.step_id = std::to_string(i);
    deliver(kForwardPassTopic, network::TrainingGossipPacket{a});
  }
  auto queue = state_.browser_work_queue->try_lock().value();
  ASSERT_EQ(queue->size(), 2048u);
  EXPECT_EQ(queue->front().step_id, "1");
}

}  // namespace training_packets_test
}  // namespace kovra::events
