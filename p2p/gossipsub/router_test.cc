/*
 * Runs gossipsub routers against each other on an in-process test network and checks what they
 * deliver, send and refuse. Most tests build a topology, subscribe the nodes, then alternate
 * deliver(), which carries queued RPCs across, with advance(), which moves the network's clock. To
 * play a misbehaving or precise peer, a test instead hands a crafted RPC straight to handle_rpc()
 * under that peer's id and may read the reply with poll_outbound(). Nodes are addressed by index,
 * and node i signs with testing::key_of(i + 1).
 */
#include "p2p/gossipsub/router.h"

#include <gtest/gtest.h>

#include "p2p/core/multibase.h"
#include "p2p/core/multihash.h"
#include "p2p/gossipsub/message.h"
#include "p2p/gossipsub/test_network.h"

namespace kovra::p2p::gossipsub {
namespace router_test {

using testing::TestNetwork;
const std::string kTopic = "kovra-ledger-tx";

// Two or more routers, all subscribed, past their first heartbeat.
TestNetwork subscribed_line(std::size_t n, Config config = {}) {
  // The order matters: links come first, subscriptions are then delivered so neighbours know of
  // each other's topic, and only then does the clock move, giving heartbeats the chance to build
  // the mesh that the tests assume. With n = 3 the links are 0-1 and 1-2, so 0 reaches 2 only
  // through 1.
  TestNetwork net(config);
  for (std::size_t i = 0; i < n; ++i) net.add_node();
  for (std::size_t i = 0; i + 1 < n; ++i) net.connect(i, i + 1);
  for (std::size_t i = 0; i < n; ++i) net.node(i).subscribe(kTopic, net.now());
  net.deliver();
  net.advance(6'000);
  return net;
}

TEST(Router, PublishLimitsAndNoRecipients) {
  TestNetwork net;
  net.add_node();
  // A node without peers reports the failure to its caller instead of accepting a message that
  // would go nowhere.
  auto alone = net.node(0).publish(kTopic, as_bytes("x"), net.now());
  ASSERT_FALSE(alone.ok());
  EXPECT_NE(alone.error().message().find("insufficient peers"), std::string::npos);

  net = subscribed_line(2);
  // One byte above the limit of 65,536, so together with at_limit it pins the exact boundary.
  const Bytes over(65'537, 1);
  auto refused = net.node(0).publish(kTopic, over, net.now());
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("too large"), std::string::npos);
  const Bytes at_limit(65'536, 1);
  ASSERT_TRUE(net.node(0).publish(kTopic, at_limit, net.now()).ok());
  net.deliver();
  ASSERT_EQ(net.received(1).size(), 1u);
  EXPECT_EQ(net.received(1)[0].data.size(), 65'536u);
  EXPECT_EQ(net.received(1)[0].source, net.id(0));
  EXPECT_EQ(net.received(1)[0].propagation_source, net.id(0));
  // The accepted message carries sequence number 1 although two publishes were refused before it,
  // one of them on this same router: a refusal uses up no number.
  EXPECT_EQ(net.received(1)[0].message_id, message_id(net.id(0), 1));
  EXPECT_EQ(net.received(1)[0].sequence_number, 1u);
}

// Each injected message has its own sequence number (50, 99, 51, 52), so its id is new and a drop
// can't be mistaken for duplicate suppression. Only the deliberate repeat of 51 shares an id.
TEST(Router, DropsForgedOwnSourceAndDuplicateMessages) {
  TestNetwork net = subscribed_line(2);
  Router& b = net.node(1);
  const auto key_a = testing::key_of(1);
  auto inject = [&](const pb::Message& m) {
    pb::RPC rpc;
    *rpc.add_publish() = m;
    b.handle_rpc(net.id(0), rpc, net.now());
    net.deliver();
  };
  pb::Message forged = sign_message(key_a, net.id(0), kTopic, as_bytes("pay me"), 50);
  // Changing the data after signing leaves a signature that covers "pay me" but not the new text.
  forged.set_data("pay me twice");
  inject(forged);
  EXPECT_TRUE(net.received(1).empty()) << "forged signature delivered";

  // Our own message handed back to us, signed by us, is not news.
  inject(sign_message(testing::key_of(2), net.id(1), kTopic, as_bytes("echo"), 99));
  EXPECT_TRUE(net.received(1).empty()) << "own-source echo delivered";

  const pb::Message genuine = sign_message(key_a, net.id(0), kTopic, as_bytes("ok"), 51);
  inject(genuine);
  inject(genuine);
  EXPECT_EQ(net.received(1).size(), 1u) << "duplicate delivered twice";

  // A message on a topic we do not follow is dropped.
  inject(sign_message(key_a, net.id(0), "auction.prompt", as_bytes("ignored"), 52));
  // The signature is valid and the id is new, so the topic alone explains why the count stays at
  // 1.
  EXPECT_EQ(net.received(1).size(), 1u);
}

TEST(Router, GossipRecoversALostMessage) {
  // No mesh at all: the only paths are the flood publish and gossip.
  Config config;
  // All three must be zero, since a positive lower bound or outbound minimum would make a
  // heartbeat graft peers again.
  config.mesh_n = config.mesh_n_low = config.mesh_outbound_min = 0;
  TestNetwork net = subscribed_line(2, config);
  ASSERT_TRUE(net.node(0).mesh_peers(kTopic).empty());
  // Returning false loses the RPC. Only node 0's bare publishes are lost, so control traffic still
  // passes and node 0 keeps a message that node 1 has never seen.
  net.filter = [](std::size_t from, std::size_t, const pb::RPC& rpc) {
    return !(from == 0 && rpc.publish_size() > 0 && !rpc.has_control());
  };
  ASSERT_TRUE(net.node(0).publish(kTopic, as_bytes("lost once"), net.now()).ok());
  net.deliver();
  EXPECT_TRUE(net.received(1).empty());

  std::size_t ihaves = 0, iwants = 0;
  // Replacing the filter before time moves is essential: the answer to an IWANT is itself a
  // publish from node 0, which the earlier filter would lose too.
  net.filter = [&](std::size_t from, std::size_t, const pb::RPC& rpc) {
    if (from == 0) ihaves += static_cast<std::size_t>(rpc.control().ihave_size());
    if (from == 1) iwants += static_cast<std::size_t>(rpc.control().iwant_size());
    return true;
  };
  // One second covers the whole exchange: node 0 announces the id with IHAVE, node 1 asks with
  // IWANT, and node 0 sends the message.
  net.advance(1'000);
  EXPECT_GE(ihaves, 1u);
  EXPECT_EQ(iwants, 1u);
  ASSERT_EQ(net.received(1).size(), 1u);
  EXPECT_EQ(net.received(1)[0].data, to_bytes("lost once"));

  // A message id is served at most three times to the same peer.
  const std::string id = net.received(1)[0].message_id;
  pb::RPC ask;
  ask.mutable_control()->add_iwant()->add_message_ids(id);
  std::size_t served = 0;
  // Five requests exceed what remains of the limit. Replies are polled here directly and never
  // reach node 1, so they are counted without changing its state.
  for (int i = 0; i < 5; ++i) {
    net.node(0).handle_rpc(net.id(1), ask, net.now());
    while (auto out = net.node(0).poll_outbound()) served += static_cast<std::size_t>(out->to_rpc().publish_size());
  }
  EXPECT_EQ(served, 2u) << "one already served through gossip, two more allowed";
}

TEST(Router, IdontwantOnlyForLargeReceivedMessagesToV12MeshPeers) {
  // 1 sits between 0 (the publisher) and 2 (v1.2) and 3 (v1.1).
  TestNetwork net;
  for (int i = 0; i < 4; ++i) net.add_node();
  net.connect(0, 1);
  // The version given here decides whether node 1 may send IDONTWANT over that link, which makes
  // nodes 2 and 3 differ in nothing else.
  net.connect(1, 2, Version::kV12);
  net.connect(1, 3, Version::kV11);
  for (std::size_t i = 0; i < 4; ++i) net.node(i).subscribe(kTopic, net.now());
  net.deliver();
  net.advance(6'000);
  std::map<std::pair<std::size_t, std::size_t>, std::size_t> idontwants;
  net.filter = [&](std::size_t from, std::size_t to, const pb::RPC& rpc) {
    // Counts add up over the whole test and start at zero for a pair not seen before, so the 1
    // expected after the second publish also shows that the first contributed none.
    idontwants[{from, to}] += static_cast<std::size_t>(rpc.control().idontwant_size());
    return true;
  };
  auto dw = [&](std::size_t from, std::size_t to) { return idontwants[{from, to}]; };
  ASSERT_TRUE(net.node(0).publish(kTopic, Bytes(1'000, 7), net.now()).ok());
  net.deliver();
  EXPECT_EQ(dw(1, 2), 0u) << "1,000 bytes is not above the threshold";
  ASSERT_TRUE(net.node(0).publish(kTopic, Bytes(1'001, 7), net.now()).ok());
  net.deliver();
  EXPECT_EQ(dw(1, 2), 1u);
  EXPECT_EQ(dw(1, 3), 0u) << "v1.1 peers do not speak IDONTWANT";
  EXPECT_EQ(dw(1, 0), 0u) << "not sent back to the propagation source";
  EXPECT_EQ(dw(0, 1), 0u) << "never for our own publishes";
  EXPECT_EQ(net.received(2).size(), 2u);
  EXPECT_EQ(net.received(3).size(), 2u);

  // A peer that said IDONTWANT for an id is not sent that message.
  const std::string next_id = message_id(net.id(0), 3);
  // Node 0 has published twice, so its next message takes sequence number 3 and its id can be
  // named before it exists.
  pb::RPC dont;
  dont.mutable_control()->add_idontwant()->add_message_ids(next_id);
  net.node(1).handle_rpc(net.id(2), dont, net.now());
  ASSERT_TRUE(net.node(0).publish(kTopic, Bytes(10, 7), net.now()).ok());
  net.deliver();
  // Node 2 stays at 2 while node 3 goes from 2 to 3: the request silences one link for one id and
  // leaves forwarding to others alone.
  EXPECT_EQ(net.received(2).size(), 2u);
  EXPECT_EQ(net.received(3).size(), 3u);
}

TEST(Router, PruneBackoffRefusesEarlyGraft) {
  TestNetwork net = subscribed_line(2);
  ASSERT_EQ(net.node(1).mesh_peers(kTopic).size(), 1u);
  pb::RPC prune;
  auto* p = prune.mutable_control()->add_prune();
  p->set_topic_id(kTopic);
  p->set_backoff(60);
  // Node 1's router never issued this PRUNE; it is handed to node 0 in its name, so only node 0's
  // view of the mesh changes.
  net.node(0).handle_rpc(net.id(1), prune, net.now());
  EXPECT_TRUE(net.node(0).mesh_peers(kTopic).empty());

  pb::RPC graft;
  graft.mutable_control()->add_graft()->set_topic_id(kTopic);
  // The clock hasn't moved since the PRUNE, so none of the 60 seconds have passed. The refusal
  // must also be answered with a PRUNE, which is read before the network can take it.
  net.node(0).handle_rpc(net.id(1), graft, net.now());
  EXPECT_TRUE(net.node(0).mesh_peers(kTopic).empty());
  auto answer = net.node(0).poll_outbound();
  ASSERT_TRUE(answer.has_value());
  ASSERT_EQ(answer->rpc.control().prune_size(), 1);
  EXPECT_EQ(answer->rpc.control().prune(0).backoff(), 60u);
  EXPECT_EQ(answer->rpc.control().prune(0).peers_size(), 0) << "no peer exchange";
}

// The longest id a valid message can carry fits the bound by which longer
// IDONTWANT and IHAVE ids are dropped: the widest peer id text (also of a
// hashed key) and the largest sequence number.
TEST(Router, LongestMessageIdFitsTheIdBound) {
  Bytes widest(kMaxPeerIdBytes, 0xff);
  widest[0] = 0x00;  // an identity multihash leads with a zero byte, one '1'
  EXPECT_LE(base58_encode(widest).size(), kMaxPeerIdText);
  // All bytes 0xff give the largest number of this length, hence the longest text without a
  // leading zero. A leading zero byte costs one character, while other bytes average about 1.37,
  // so both shapes are tried.
  EXPECT_LE(base58_encode(Bytes(kMaxPeerIdBytes, 0xff)).size(), kMaxPeerIdText);
  auto hashed = PeerId::from_bytes(Multihash::sha256(as_bytes("a long RSA key")).encode());
  ASSERT_TRUE(hashed.ok());
  for (const PeerId& source : {*hashed, PeerId::from_public_key(testing::key_of(1).public_key())}) {
    EXPECT_LE(message_id(source, UINT64_MAX).size(), kMaxMessageIdLength);
  }
}

// A peer may ask for a backoff of a day; the node keeps at most an hour,
// then grafts the peer again.
TEST(Router, PrunedBackoffIsCutToTheLongestKept) {
  TestNetwork net = subscribed_line(2);
  pb::RPC prune;
  auto* p = prune.mutable_control()->add_prune();
  p->set_topic_id(kTopic);
  // Backoff is in seconds on the wire, while the network's clock counts milliseconds: this is 24
  // hours against a kept maximum of 3,600,000 ms.
  p->set_backoff(86'400);
  net.node(0).handle_rpc(net.id(1), prune, net.now());
  ASSERT_TRUE(net.node(0).mesh_peers(kTopic).empty());
  // Stops one second short of the hour; the next step ends two seconds past it, so the two checks
  // bracket the cut.
  net.advance(3'599'000, 1'000);
  EXPECT_TRUE(net.node(0).mesh_peers(kTopic).empty());
  net.advance(3'000, 1'000);
  EXPECT_EQ(net.node(0).mesh_peers(kTopic).size(), 1u);
  // An expired backoff must also be erased, or entries would pile up for peers long since grafted
  // again.
  EXPECT_EQ(net.node(0).peer_state_sizes().backoffs, 0u);
}

TEST(Router, LateJoinerIsGraftedAndReceives) {
  TestNetwork net;
  for (int i = 0; i < 8; ++i) net.add_node();
  for (std::size_t i = 0; i < 8; ++i) {
    // Starting j at i + 1 links each pair once, 28 links in all.
    for (std::size_t j = i + 1; j < 8; ++j) net.connect(i, j);
  }
  for (std::size_t i = 0; i < 8; ++i) net.node(i).subscribe(kTopic, net.now());
  net.advance(8'000);

  const std::size_t late = net.add_node();
  net.connect(late, 0);
  net.connect(late, 3);
  net.advance(1'000);
  net.node(late).subscribe(kTopic, net.now());
  net.deliver();
  // No time passes between subscribing and this check, so both links are grafted by the act of
  // joining, not by a later heartbeat.
  EXPECT_EQ(net.node(late).mesh_peers(kTopic).size(), 2u);
  net.advance(2'000);
  for (std::size_t i = 0; i < 8; ++i) {
    ASSERT_TRUE(net.node(i).publish(kTopic, to_bytes("after graft " + std::to_string(i)), net.now()).ok());
  }
  net.deliver();
  // The late node is linked to 0 and 3 only, so messages from the other six arrive only if those
  // two forward them.
  EXPECT_EQ(net.received(late).size(), 8u);
  ASSERT_TRUE(net.node(late).publish(kTopic, as_bytes("from the late one"), net.now()).ok());
  net.deliver();
  // Seven messages from the other early nodes plus one from the late node make 8; a node's own
  // publish isn't delivered back to it.
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(net.received(i).size(), 8u) << i;
}

}  // namespace router_test
}  // namespace kovra::p2p::gossipsub
