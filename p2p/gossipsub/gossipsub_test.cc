/*
 * Runs real swarms over loopback TCP inside one process and checks what Gossipsub delivers,
 * refuses and frees. One io_context drives the nodes of a test from the test's own thread:
 * run_until turns it in short slices and looks at a condition between them, while Node::drain
 * moves polled events into plain vectors that the conditions read. Subscriptions come first, then
 * the dial, then a wait until the subscription is known, because publish fails while no connected
 * peer is subscribed.
 */
#include "p2p/gossipsub/gossipsub.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "p2p/gossipsub/message.h"

namespace kovra::p2p::gossipsub {
namespace gossipsub_test {

// The fixture's connect() waits for this topic on both sides, so both nodes must subscribe to it
// beforehand or the wait runs out.
const std::string kTopic = "kovra-work";

// Handlers run only inside run_for, so done() reads node state between slices without racing the
// event loop. The final call to done() decides the result: a condition that turns true in the last
// slice still counts as met.
template <typename F>
bool run_until(asio::io_context& io, F done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < end) io.run_for(std::chrono::milliseconds(2));
  return done();
}

// A swarm with only the gossipsub member, listening on loopback.
struct Node {
  Node(asio::io_context& io, Config config, runtime::HeapTrimmer& trimmer = runtime::heap_trimmer())
      : key(Ed25519Keypair::generate()),
        swarm(io.get_executor(), key),
        gossip(swarm, key, config, trimmer) {
    swarm.add_behaviour(gossip);
    // Port 0 lets the system pick a free port, so several nodes can listen at once; address()
    // reads the real port back.
    EXPECT_TRUE(swarm.listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")).ok());
  }
  Multiaddr address() const { return swarm.listen_addresses().at(0).with_peer_id(swarm.local_peer_id()); }
  void drain() {
    // Swarm events are polled only to empty their queue; no test here looks at them.
    while (swarm.poll_event()) {
    }
    while (auto e = gossip.poll()) {
      if (auto* m = std::get_if<ReceivedMessage>(&*e)) received.push_back(std::move(*m));
      else notices.push_back(std::move(*e));
    }
  }
  // Asks what this node's router has heard, not what the peer has done: it turns true only once
  // the peer's subscription has arrived.
  bool knows_subscriber(const PeerId& peer, const std::string& topic) const {
    for (const auto& t : gossip.peer_topics(peer)) {
      if (t == topic) return true;
    }
    return false;
  }

  Ed25519Keypair key;
  // Declared before gossip so that it is destroyed after it: Gossipsub requires its swarm to
  // outlive it.
  Swarm swarm;
  Gossipsub gossip;
  std::vector<ReceivedMessage> received;
  std::vector<Event> notices;
};

// Verification on the swarm's thread and on worker threads must behave
// the same.
class GossipsubSwarm : public ::testing::TestWithParam<std::size_t> {
 protected:
  Config config() const {
    Config c;
    c.verification_threads = GetParam();
    // Beats come every 100 ms from the start, so state that depends on a heartbeat settles well
    // inside run_until's ten seconds.
    c.heartbeat_initial_delay_ms = 100;
    c.heartbeat_interval_ms = 100;
    return c;
  }
  Node& add() {
    // Held by pointer, so references returned earlier stay valid when the vector grows.
    nodes.push_back(std::make_unique<Node>(io, config()));
    return *nodes.back();
  }
  void connect(Node& a, Node& b) {
    ASSERT_TRUE(a.swarm.dial(b.address()).ok());
    ASSERT_TRUE(run_until(io, [&] {
      return a.knows_subscriber(b.swarm.local_peer_id(), kTopic) &&
             b.knows_subscriber(a.swarm.local_peer_id(), kTopic);
    }));
  }
  // Drains before asking done(), so conditions may look at received and notices directly.
  // connect() does not drain; events from that time wait for the next run().
  bool run(const std::function<bool()>& done) {
    return run_until(io, [&] {
      for (auto& n : nodes) n->drain();
      return done();
    });
  }

  // Declared before nodes, so the nodes are torn down while their executor still exists.
  asio::io_context io;
  std::vector<std::unique_ptr<Node>> nodes;
};

TEST_P(GossipsubSwarm, LineRelaysMessagesWithTheirOrigin) {
  Node& a = add();
  Node& b = add();
  Node& c = add();
  for (auto& n : nodes) n->gossip.subscribe(kTopic);
  connect(a, b);
  connect(b, c);
  // The mesh forms in both directions of every link.
  ASSERT_TRUE(run([&] {
    // a and c have no link of their own, so b must hold both in its mesh to pass a's messages on.
    return a.gossip.mesh_peers(kTopic).size() == 1 && b.gossip.mesh_peers(kTopic).size() == 2 &&
           c.gossip.mesh_peers(kTopic).size() == 1;
  }));

  std::vector<std::string> ids;
  for (int i = 0; i < 20; ++i) {
    auto id = a.gossip.publish(kTopic, as_bytes("work " + std::to_string(i)));
    ASSERT_TRUE(id.ok()) << id.error().message();
    ids.push_back(*id);
  }
  ASSERT_TRUE(run([&] { return c.received.size() >= 20 && b.received.size() >= 20; }));
  // The condition never holds, so this simply runs for 200 ms more: a duplicate, or an echo to a,
  // gets time to arrive before the exact counts below.
  run_until(io, [] { return false; }, std::chrono::milliseconds(200));
  for (auto& n : nodes) n->drain();
  ASSERT_EQ(c.received.size(), 20u);  // each once, in order
  ASSERT_EQ(b.received.size(), 20u);
  EXPECT_TRUE(a.received.empty());  // our own messages never come back
  for (int i = 0; i < 20; ++i) {
    const ReceivedMessage& m = c.received[static_cast<std::size_t>(i)];
    EXPECT_EQ(m.message_id, ids[static_cast<std::size_t>(i)]);
    EXPECT_EQ(m.source, a.swarm.local_peer_id());
    EXPECT_EQ(m.propagation_source, b.swarm.local_peer_id());
    EXPECT_EQ(m.topic, kTopic);
    EXPECT_EQ(to_string(m.data), "work " + std::to_string(i));
    // The id can be rebuilt from origin and sequence number, and equals the one publish returned
    // before the message was sent.
    EXPECT_EQ(m.message_id, message_id(m.source, m.sequence_number));
  }
  EXPECT_EQ(b.received[0].propagation_source, a.swarm.local_peer_id());
}

TEST_P(GossipsubSwarm, PublishErrors) {
  Node& a = add();
  Node& b = add();
  a.gossip.subscribe(kTopic);
  auto alone = a.gossip.publish(kTopic, as_bytes("x"));
  ASSERT_FALSE(alone.ok());
  EXPECT_NE(alone.error().message().find("insufficient peers"), std::string::npos);

  b.gossip.subscribe(kTopic);
  connect(a, b);
  // b is connected but follows only kTopic, so a connection alone is not enough to publish.
  auto other_topic = a.gossip.publish("kovra-ledger-tx", as_bytes("x"));
  EXPECT_FALSE(other_topic.ok());
  // One byte over the limit fails and exactly 65,536 passes: the limit counts the data alone, not
  // the envelope around it.
  auto too_large = a.gossip.publish(kTopic, Bytes(65'537, 7));
  ASSERT_FALSE(too_large.ok());
  EXPECT_NE(too_large.error().message().find("too large"), std::string::npos);
  ASSERT_TRUE(a.gossip.publish(kTopic, Bytes(65'536, 7)).ok());
  ASSERT_TRUE(run([&] { return b.received.size() == 1; }));
  EXPECT_EQ(b.received[0].data.size(), 65'536u);
}

TEST_P(GossipsubSwarm, LateJoinerAndDepartures) {
  Node& a = add();
  Node& b = add();
  a.gossip.subscribe(kTopic);
  b.gossip.subscribe(kTopic);
  connect(a, b);
  ASSERT_TRUE(a.gossip.publish(kTopic, as_bytes("early")).ok());
  ASSERT_TRUE(run([&] { return b.received.size() == 1; }));

  Node& c = add();
  c.gossip.subscribe(kTopic);
  connect(c, a);
  ASSERT_TRUE(run([&] {
    const auto mesh = a.gossip.mesh_peers(kTopic);
    return std::find(mesh.begin(), mesh.end(), c.swarm.local_peer_id()) != mesh.end();
  }));
  // b is linked only to a, so this reaches c through a's mesh, hence the wait above. c's first
  // message being this one also shows that the early one was not replayed to it.
  ASSERT_TRUE(b.gossip.publish(kTopic, as_bytes("late")).ok());
  ASSERT_TRUE(run([&] { return c.received.size() == 1; }));
  EXPECT_EQ(to_string(c.received[0].data), "late");

  // A peer that leaves the topic, then the network, leaves the mesh and
  // the subscriber lists.
  c.gossip.unsubscribe(kTopic);
  ASSERT_TRUE(run([&] { return !a.knows_subscriber(c.swarm.local_peer_id(), kTopic); }));
  EXPECT_EQ(a.gossip.mesh_peers(kTopic).size(), 1u);
  bool saw_unsubscribe = false;
  for (const auto& e : a.notices) {
    if (auto* u = std::get_if<PeerUnsubscribed>(&e)) saw_unsubscribe |= u->peer == c.swarm.local_peer_id();
  }
  EXPECT_TRUE(saw_unsubscribe);
  a.swarm.disconnect(b.swarm.local_peer_id());
  ASSERT_TRUE(run([&] { return a.gossip.mesh_peers(kTopic).empty(); }));
  // c is still connected but no longer subscribed, and b was subscribed but is gone, so no
  // recipient is left.
  EXPECT_FALSE(a.gossip.publish(kTopic, as_bytes("nobody")).ok());
}

INSTANTIATE_TEST_SUITE_P(Verification, GossipsubSwarm, ::testing::Values(0, 2),
                         [](const auto& info) { return info.param == 0 ? "Inline" : "Threads"; });

// A peer that speaks no gossipsub version is reported, not retried.
TEST(Gossipsub, PeerWithoutGossipsubIsReported) {
  asio::io_context io;
  Node a(io, Config{});
  // With no behaviour added, this swarm refuses the gossipsub protocols, and open_outbound reports
  // the peer on that first refusal.
  Swarm bare(io.get_executor(), Ed25519Keypair::generate());
  ASSERT_TRUE(bare.listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")).ok());
  ASSERT_TRUE(a.swarm.dial(bare.listen_addresses().at(0)).ok());
  ASSERT_TRUE(run_until(io, [&] {
    a.drain();
    return !a.notices.empty();
  }));
  auto* n = std::get_if<PeerNotSupported>(&a.notices[0]);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->peer, bare.local_peer_id());
  EXPECT_TRUE(a.gossip.gossip_peers().empty());
}

// What the caches free once a flood's messages have left them is handed
// back to the system past the threshold, and not below it. Each case sends
// one burst of messages to a node with a trimmer of its own, waits until
// its caches held them all and then let them go, and looks at what the
// node asked of its trimmer.
struct CacheTrimCase {
  const char* name;
  // Payload bytes the burst should at least reach; the test rounds up to whole messages.
  std::size_t freed;
  bool trims;
};

class GossipCacheTrim : public ::testing::TestWithParam<CacheTrimCase> {};

TEST_P(GossipCacheTrim, FreedCacheMemoryAsksForATrimOnlyPastTheThreshold) {
  asio::io_context io;
  Config config;
  config.heartbeat_initial_delay_ms = 100;
  config.heartbeat_interval_ms = 100;
  // Messages stay 8 s, so that every heartbeat until the burst is all in
  // sees it whole even on a slow machine; what leaves then is what it took.
  config.history_length = 80;
  // Private to the receiver, so its counters show nothing of the sender, which uses the
  // process-wide trimmer. It precedes the nodes because it must outlive them.
  runtime::HeapTrimmer trimmer(std::chrono::milliseconds(1));
  Node sender(io, config);
  Node receiver(io, config, trimmer);
  sender.gossip.subscribe(kTopic);
  receiver.gossip.subscribe(kTopic);
  ASSERT_TRUE(sender.swarm.dial(receiver.address()).ok());
  ASSERT_TRUE(run_until(io, [&] {
    sender.drain();
    receiver.drain();
    return sender.knows_subscriber(receiver.swarm.local_peer_id(), kTopic);
  }));

  const Bytes data(60'000, 0x5a);
  // 4 MiB gives 4,194,304 / 60,000 + 1 = 70 messages, 4.2 million bytes; 12 MiB gives 210
  // messages, 12.6 million bytes, against a threshold of 8,388,608.
  const std::size_t count = GetParam().freed / data.size() + 1;
  for (std::size_t i = 0; i < count; ++i) ASSERT_TRUE(sender.gossip.publish(kTopic, data).ok());
  std::size_t most = 0;
  const auto drain_both = [&] {
    sender.drain();
    receiver.drain();
    // cache_bytes() changes only at a heartbeat, 100 ms apart, so sampling between 2 ms slices
    // does not miss the peak.
    most = std::max(most, receiver.gossip.cache_bytes());
  };
  ASSERT_TRUE(run_until(io, [&] {
    drain_both();
    // Receiving everything is not enough: a heartbeat must also have counted the whole burst at
    // once, or less than intended would be freed later.
    return receiver.received.size() == count && most >= count * data.size();
  }, std::chrono::seconds(60))) << receiver.received.size() << " of " << count << " in, " << most << " bytes held at most";
  const std::uint64_t asked_while_held = trimmer.requested();
  ASSERT_TRUE(run_until(io, [&] {
    drain_both();
    // Less than one message rather than zero, because the figure includes the memory of the seen
    // cache.
    return receiver.gossip.cache_bytes() < data.size();
  }, std::chrono::seconds(60))) << receiver.gossip.cache_bytes() << " bytes still cached";
  EXPECT_EQ(asked_while_held, 0u) << "nothing was freed before the messages left";
  if (GetParam().trims) {
    EXPECT_GE(trimmer.requested(), 1u);
    // The request is already counted at this point, but the trim itself may come later, so it is
    // waited for.
    EXPECT_TRUE(run_until(io, [&] { return trimmer.trims() >= 1; }, std::chrono::seconds(60)));
  } else {
    EXPECT_EQ(trimmer.requested(), 0u);
    EXPECT_EQ(trimmer.trims(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Freed, GossipCacheTrim,
                         ::testing::Values(CacheTrimCase{"HalfTheThreshold", kCacheTrimAfterFreed / 2, false},
                                           CacheTrimCase{"PastTheThreshold", kCacheTrimAfterFreed * 3 / 2, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace gossipsub_test
}  // namespace kovra::p2p::gossipsub
