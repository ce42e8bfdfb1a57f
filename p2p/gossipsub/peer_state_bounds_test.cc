// Floods of gossipsub control traffic from a peer that writes crafted RPCs
// on a real stream: what the node keeps stays within its bounds, goes when
// the peer goes, and honest peers are served as before.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "p2p/gossipsub/crafted_peer.h"
#include "p2p/core/varint.h"
#include "p2p/gossipsub/gossipsub.h"

namespace kovra::p2p::gossipsub {
namespace peer_state_bounds_test {

using testing::CraftedPeer;
const std::string kTopic = "kovra-ledger-tx";

template <typename F>
bool run_until(asio::io_context& io, F done, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < end) io.run_for(std::chrono::milliseconds(2));
  return done();
}

struct Node {
  Node(asio::io_context& io, const Config& config)
      : key(Ed25519Keypair::generate()), swarm(io.get_executor(), key), gossip(swarm, key, config) {
    swarm.add_behaviour(gossip);
    EXPECT_TRUE(swarm.listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")).ok());
  }
  Multiaddr address() const { return swarm.listen_addresses().at(0).with_peer_id(swarm.local_peer_id()); }
  void drain() {
    while (swarm.poll_event()) {
    }
    while (auto e = gossip.poll()) {
      if (auto* m = std::get_if<ReceivedMessage>(&*e)) received.push_back(std::move(*m));
    }
  }
  bool follows(const PeerId& peer, const std::string& topic) const {
    for (const auto& t : gossip.peer_topics(peer)) {
      if (t == topic) return true;
    }
    return false;
  }
  bool in_mesh(const PeerId& peer) const {
    for (const auto& p : gossip.mesh_peers(kTopic)) {
      if (p == peer) return true;
    }
    return false;
  }
  PeerStateSizes sizes() const { return gossip.peer_state_sizes(); }

  Ed25519Keypair key;
  Swarm swarm;
  Gossipsub gossip;
  std::vector<ReceivedMessage> received;
};

pb::RPC subscription(const std::string& topic, bool subscribe = true) {
  pb::RPC rpc;
  auto* sub = rpc.add_subscriptions();
  sub->set_subscribe(subscribe);
  sub->set_topic_id(topic);
  return rpc;
}

std::string text_of(std::size_t i, std::size_t length) {
  std::string s = std::to_string(i) + "-";
  s.resize(length, 'x');
  return s;
}

std::size_t prunes_for(const CraftedPeer& peer, const std::string& topic) {
  std::size_t n = 0;
  for (const auto& rpc : peer.received) {
    for (const auto& p : rpc.control().prune()) n += p.topic_id() == topic ? 1 : 0;
  }
  return n;
}

class PeerStateBounds : public ::testing::Test {
 protected:
  PeerStateBounds() : node(io, config()) {
    node.gossip.subscribe(kTopic);
    node.gossip.subscribe("kovra-work");
  }
  static Config config() {
    Config c;
    c.heartbeat_initial_delay_ms = 100;
    c.peer_state.max_topics_per_peer = 1'000;
    // Room for one flooding peer and a half.
    c.peer_state.max_subscription_bytes = 200'000;
    c.peer_state.max_idontwant_bytes_per_peer = 256 << 10;
    c.peer_state.max_iwant_promises = 2'000;
    return c;
  }
  void drain() { node.drain(); }
  bool run(const std::function<bool()>& done) {
    return run_until(io, [&] {
      drain();
      return done();
    });
  }
  std::unique_ptr<CraftedPeer> join(Ed25519Keypair key = Ed25519Keypair::generate()) {
    auto peer = std::make_unique<CraftedPeer>(io, std::move(key));
    peer->connect(node.address());
    EXPECT_TRUE(run([&] { return peer->ready() || peer->failed(); }));
    return peer;
  }
  // Sends the flood, then a subscription to a topic the node follows,
  // which it always records: once it has, the flood is all handled.
  void flood(CraftedPeer& peer, std::size_t count, const std::function<pb::RPC(std::size_t)>& make,
             const std::string& marker = kTopic) {
    peer.send(count, make);
    peer.send(subscription(marker));
    ASSERT_TRUE(run([&] { return node.follows(peer.id(), marker) || peer.failed(); }));
    ASSERT_FALSE(peer.failed());
  }
  void leave(CraftedPeer& peer) {
    peer.disconnect();
    ASSERT_TRUE(run([&] { return node.gossip.peer_topics(peer.id()).empty(); }));
  }

  asio::io_context io;
  Node node;
};

TEST_F(PeerStateBounds, SubscriptionsAreBoundedPerPeerAndInAllAndGoWithThePeer) {
  auto first = join();
  // Too many topics, and too long ones, in RPCs of 1,000 subscriptions.
  flood(*first, 20, [](std::size_t r) {
    pb::RPC rpc;
    for (std::size_t i = 0; i < 1'000; ++i) {
      auto* sub = rpc.add_subscriptions();
      sub->set_subscribe(true);
      sub->set_topic_id(text_of(r * 1'000 + i, i % 10 == 0 ? 513 : 40));
    }
    return rpc;
  });
  const std::size_t per_peer = 1'000 * (40 + kEntryOverhead);
  PeerStateSizes s = node.sizes();
  EXPECT_EQ(s.subscriptions, 1'001u);  // the bound, and the node's own topic
  EXPECT_LE(s.subscription_bytes, per_peer + kTopic.size() + kEntryOverhead);
  for (const auto& t : node.gossip.peer_topics(first->id())) EXPECT_LE(t.size(), 512u);

  // A second flooder meets the bound in all; the node's topics still count.
  auto second = join();
  flood(*second, 2, [](std::size_t r) {
    pb::RPC rpc;
    for (std::size_t i = 0; i < 1'000; ++i) {
      rpc.add_subscriptions()->set_topic_id(text_of(100'000 + r * 1'000 + i, 40));
      rpc.mutable_subscriptions(static_cast<int>(i))->set_subscribe(true);
    }
    return rpc;
  });
  s = node.sizes();
  EXPECT_LE(s.subscription_bytes, 200'000u + 2 * (kTopic.size() + kEntryOverhead));
  EXPECT_LT(node.gossip.peer_topics(second->id()).size(), 1'000u);

  // An honest peer past the bound still subscribes, joins the mesh and
  // gets a message.
  Node honest(io, config());
  honest.gossip.subscribe(kTopic);
  ASSERT_TRUE(honest.swarm.dial(node.address()).ok());
  ASSERT_TRUE(run([&] {
    honest.drain();
    return node.in_mesh(honest.swarm.local_peer_id());
  }));
  ASSERT_TRUE(node.gossip.publish(kTopic, as_bytes("still served")).ok());
  ASSERT_TRUE(run([&] {
    honest.drain();
    return honest.received.size() == 1;
  }));

  // Unsubscribing gives back what a topic took; leaving gives back all.
  second->send(subscription(text_of(100'000, 40), false));
  ASSERT_TRUE(run([&] { return node.sizes().subscription_bytes < s.subscription_bytes; }));
  leave(*first);
  leave(*second);
  s = node.sizes();
  EXPECT_EQ(s.subscriptions, 1u);  // the honest peer's
  EXPECT_EQ(s.subscription_bytes, kTopic.size() + kEntryOverhead);
}

TEST_F(PeerStateBounds, BackoffIsKeptOnlyForFollowedTopics) {
  auto peer = join();
  // PRUNEs with a day's backoff and GRAFTs, for topics the node does not
  // follow: long ones are ignored, short ones refused with a PRUNE (a few
  // per heartbeat), and nothing is kept of either.
  flood(*peer, 20, [](std::size_t r) {
    pb::RPC rpc;
    auto* control = rpc.mutable_control();
    for (std::size_t i = 0; i < 500; ++i) {
      auto* prune = control->add_prune();
      prune->set_topic_id(text_of(r * 500 + i, 200));
      prune->set_backoff(86'400);
      control->add_graft()->set_topic_id(text_of(r * 500 + i, 1'000));
    }
    control->add_graft()->set_topic_id("short-" + std::to_string(r));
    return rpc;
  });
  ASSERT_TRUE(run([&] { return prunes_for(*peer, "short-19") == 1; }));
  EXPECT_EQ(prunes_for(*peer, text_of(0, 1'000)), 0u);
  // Past the replies of one heartbeat the rest go unanswered.
  const std::size_t replies = peer->received.size();
  peer->send(1, [](std::size_t) {
    pb::RPC rpc;
    for (std::size_t i = 0; i < 10'000; ++i) rpc.mutable_control()->add_graft()->set_topic_id(text_of(i, 20));
    return rpc;
  });
  flood(*peer, 0, {}, "kovra-work");
  // The node grafts us on the marker's topic after it answered the flood.
  ASSERT_TRUE(run([&] {
    for (std::size_t r = replies; r < peer->received.size(); ++r) {
      for (const auto& g : peer->received[r].control().graft()) {
        if (g.topic_id() == "kovra-work") return true;
      }
    }
    return false;
  }));
  std::size_t refused = 0;
  for (std::size_t r = replies; r < peer->received.size(); ++r) {
    refused += static_cast<std::size_t>(peer->received[r].control().prune_size());
  }
  EXPECT_LE(refused, 64u);
  EXPECT_EQ(node.sizes().backoffs, 0u);

  // A PRUNE on a followed topic is kept, and cut to an hour.
  pb::RPC prune;
  auto* p = prune.mutable_control()->add_prune();
  p->set_topic_id(kTopic);
  p->set_backoff(86'400);
  peer->send(prune);
  ASSERT_TRUE(run([&] { return node.sizes().backoffs == 1; }));
  EXPECT_FALSE(node.in_mesh(peer->id()));
}

TEST_F(PeerStateBounds, BackoffOfAFollowedTopicOutlivesAReconnect) {
  const Ed25519Keypair key = Ed25519Keypair::generate();
  auto peer = join(key);
  flood(*peer, 0, {});
  ASSERT_TRUE(run([&] { return node.in_mesh(peer->id()); }));
  pb::RPC prune;
  auto* p = prune.mutable_control()->add_prune();
  p->set_topic_id(kTopic);
  p->set_backoff(60);
  pb::RPC junk;
  auto* j = junk.mutable_control()->add_prune();
  j->set_topic_id("not-followed");
  j->set_backoff(60);
  peer->send(junk);
  peer->send(prune);
  ASSERT_TRUE(run([&] { return !node.in_mesh(peer->id()) && node.sizes().backoffs == 1; }));
  leave(*peer);
  EXPECT_EQ(node.sizes().backoffs, 1u);
  EXPECT_EQ(node.sizes().departed_backoffs, 1u);
  peer.reset();

  // Back within its backoff: subscribed again, but not grafted, and its
  // own GRAFT is refused.
  auto again = join(key);
  flood(*again, 0, {});
  EXPECT_EQ(node.sizes().departed_backoffs, 0u);
  pb::RPC graft;
  graft.mutable_control()->add_graft()->set_topic_id(kTopic);
  again->send(graft);
  ASSERT_TRUE(run([&] { return prunes_for(*again, kTopic) >= 1; }));
  EXPECT_FALSE(node.in_mesh(again->id()));
}

TEST_F(PeerStateBounds, IdontwantIdsAreBoundedInBytesAndLength) {
  auto peer = join();
  // Ids of 32 KiB can name no message: none is kept.
  flood(*peer, 8, [](std::size_t r) {
    pb::RPC rpc;
    auto* dw = rpc.mutable_control()->add_idontwant();
    for (std::size_t i = 0; i < 16; ++i) dw->add_message_ids(text_of(r * 16 + i, 32 << 10));
    return rpc;
  }, "kovra-work");
  EXPECT_EQ(node.sizes().idontwant_ids, 0u);
  // Ids of the longest valid length fill the byte bound before the count.
  flood(*peer, 10, [](std::size_t r) {
    pb::RPC rpc;
    auto* dw = rpc.mutable_control()->add_idontwant();
    for (std::size_t i = 0; i < 1'000; ++i) dw->add_message_ids(text_of(r * 1'000 + i, kMaxMessageIdLength));
    return rpc;
  }, kTopic);
  const PeerStateSizes s = node.sizes();
  EXPECT_GT(s.idontwant_ids, 0u);
  EXPECT_LE(s.idontwant_bytes, std::size_t{256} << 10);
  EXPECT_LT(s.idontwant_ids, 10'000u);
  leave(*peer);
  EXPECT_EQ(node.sizes().idontwant_ids, 0u);
  EXPECT_EQ(node.sizes().idontwant_bytes, 0u);
}

TEST_F(PeerStateBounds, IhaveFloodsEarnBoundedIwantsThatGoWithThePeer) {
  auto peer = join();
  flood(*peer, 0, {});
  // Ten IHAVEs of 5,000 ids, every tenth too long to be an id.
  flood(*peer, 10, [](std::size_t r) {
    pb::RPC rpc;
    auto* ihave = rpc.mutable_control()->add_ihave();
    ihave->set_topic_id(kTopic);
    for (std::size_t i = 0; i < 5'000; ++i) {
      ihave->add_message_ids(text_of(r * 5'000 + i, i % 10 == 0 ? kMaxMessageIdLength + 1 : 60));
    }
    return rpc;
  }, "kovra-work");
  EXPECT_LE(node.sizes().iwant_promises, 2'000u);
  ASSERT_TRUE(run([&] {
    std::size_t asked = 0;
    for (const auto& rpc : peer->received) {
      for (const auto& iwant : rpc.control().iwant()) asked += static_cast<std::size_t>(iwant.message_ids_size());
    }
    return asked > 0;
  }));
  for (const auto& rpc : peer->received) {
    for (const auto& iwant : rpc.control().iwant()) {
      for (const auto& id : iwant.message_ids()) EXPECT_LE(id.size(), kMaxMessageIdLength);
    }
  }
  leave(*peer);
  EXPECT_EQ(node.sizes().iwant_promises, 0u);
}

// An IHAVE may list any number of ids, but one heartbeat's IWANTs to a
// peer are at most 5,000: ids past the first 5,000 of a list are not looked
// up at all, so a list of a million costs what one of 5,000 does.
TEST_F(PeerStateBounds, IhaveIdsPastOneHeartbeatsIwantsAreNotLookedAt) {
  auto peer = join();
  flood(*peer, 0, {});
  flood(*peer, 1, [](std::size_t) {
    pb::RPC rpc;
    auto* ihave = rpc.mutable_control()->add_ihave();
    ihave->set_topic_id(kTopic);
    // 5,000 too long to be asked for, then 100 that could be.
    for (std::size_t i = 0; i < 5'000; ++i) ihave->add_message_ids(text_of(i, kMaxMessageIdLength + 1));
    for (std::size_t i = 0; i < 100; ++i) ihave->add_message_ids(text_of(5'000 + i, 60));
    return rpc;
  }, "kovra-work");
  EXPECT_EQ(node.sizes().iwant_promises, 0u);
  // The same 100 at the head of a list are asked for.
  flood(*peer, 1, [](std::size_t) {
    pb::RPC rpc;
    auto* ihave = rpc.mutable_control()->add_ihave();
    ihave->set_topic_id(kTopic);
    for (std::size_t i = 0; i < 100; ++i) ihave->add_message_ids(text_of(5'000 + i, 60));
    return rpc;
  }, "a-topic-of-its-own");
  EXPECT_EQ(node.sizes().iwant_promises, 100u);
  leave(*peer);
}

// Frames too big to decode on the event loop are decoded elsewhere, yet
// handled in the order they came among the small ones, and one that is no
// RPC ends the peer's stream as a small one does.
TEST_F(PeerStateBounds, BigFramesKeepTheirOrderAndTheirChecks) {
  auto peer = join();
  const auto big = [](const std::string& topic, bool subscribe) {
    pb::RPC rpc = subscription(topic, subscribe);
    // Padding the node ignores: PRUNEs of a topic it does not follow.
    for (std::size_t i = 0; i < 300; ++i) rpc.mutable_control()->add_prune()->set_topic_id(text_of(i, 300));
    EXPECT_GT(rpc.ByteSizeLong(), std::size_t{64} << 10);
    return rpc;
  };
  peer->send(big("first", true));
  peer->send(subscription("first", false));
  peer->send(big("second", true));
  peer->send(subscription("third"));
  peer->send(big("third", false));
  flood(*peer, 0, {});
  EXPECT_FALSE(node.follows(peer->id(), "first"));
  EXPECT_TRUE(node.follows(peer->id(), "second"));
  EXPECT_FALSE(node.follows(peer->id(), "third"));

  auto other = join();
  Bytes garbage;
  append_uvarint(garbage, 100'000);
  garbage.resize(garbage.size() + 100'000, 0xff);
  other->send_raw(std::move(garbage));
  ASSERT_TRUE(run([&] {
    if (other->idle()) other->send(subscription(kTopic));
    return other->failed() || node.follows(other->id(), kTopic);
  }));
  EXPECT_TRUE(other->failed());
  EXPECT_FALSE(node.follows(other->id(), kTopic)) << "read on past a frame that is no RPC";
}

}  // namespace peer_state_bounds_test
}  // namespace kovra::p2p::gossipsub
