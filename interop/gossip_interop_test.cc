// Our gossipsub member against unmodified js-libp2p gossipsub peers
// (gossip_peer.mjs) over TCP on loopback.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "js_peer.h"
#include "p2p/gossipsub/codec.h"
#include "p2p/gossipsub/gossipsub.h"
#include "p2p/gossipsub/message.h"
#include "p2p/identify/identify.h"
#include "p2p/ping/ping.h"
#include "p2p/swarm/swarm.h"

namespace kovra::interop {
namespace {

using namespace kovra::p2p;
using gossipsub::Gossipsub;
using gossipsub::ReceivedMessage;

const std::string kTopic = "kovra-work-result";

// The text under key, or "" when absent or not text.
std::string str(const json::object& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string()) return {};
  return std::string(it->value().as_string());
}

template <typename F>
bool run_until(asio::io_context& io, F done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < end) io.run_for(std::chrono::milliseconds(5));
  return done();
}

// The node's settings, except that the first heartbeat comes sooner so
// the tests need not wait five seconds for gossip.
gossipsub::Config test_config() {
  gossipsub::Config c;
  c.heartbeat_initial_delay_ms = 300;
  return c;
}

// A C++ node as the daemon composes it for gossip: identify (js learns our
// protocols from it), ping and gossipsub.
struct CppNode {
  explicit CppNode(asio::io_context& io, gossipsub::Config config = test_config())
      : key(Ed25519Keypair::generate()),
        swarm(io.get_executor(), key),
        identify(swarm),
        ping(swarm),
        gossip(swarm, key, config) {
    swarm.add_behaviour(gossip);
    swarm.add_behaviour(identify);
    swarm.add_behaviour(ping);
    EXPECT_TRUE(swarm.listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")).ok());
  }
  const PeerId& id() const { return swarm.local_peer_id(); }
  Multiaddr address() const { return swarm.listen_addresses().at(0).with_peer_id(id()); }
  void drain() {
    while (swarm.poll_event()) {
    }
    while (identify.poll()) {
    }
    while (ping.poll()) {
    }
    while (auto e = gossip.poll()) {
      if (auto* m = std::get_if<ReceivedMessage>(&*e)) received.push_back(std::move(*m));
    }
  }
  bool in_mesh(const PeerId& peer, const std::string& topic = kTopic) const {
    const auto mesh = gossip.mesh_peers(topic);
    return std::find(mesh.begin(), mesh.end(), peer) != mesh.end();
  }

  Ed25519Keypair key;
  Swarm swarm;
  identify::Identify identify;
  ping::Ping ping;
  Gossipsub gossip;
  std::vector<ReceivedMessage> received;
};

class GossipInterop : public ::testing::Test {
 protected:
  void TearDown() override {
    for (auto& js : peers) {
      if (js->started()) (void)js->call({{"cmd", "exit"}}, std::chrono::seconds(5));
    }
    nodes.clear();
    peers.clear();
  }

  // A js peer with the given options (see gossip_peer.mjs); skips the test
  // when the packages are not installed.
  JsPeer* js(const std::string& options = "{}") {
    peers.push_back(std::make_unique<JsPeer>(io, "gossip_peer.mjs", std::vector<std::string>{options}));
    if (!peers.back()->started()) return nullptr;
    return peers.back().get();
  }
  CppNode& cpp(gossipsub::Config config = test_config()) {
    nodes.push_back(std::make_unique<CppNode>(io, config));
    return *nodes.back();
  }

  json::object call(JsPeer& peer, json::object cmd) {
    auto r = peer.call(std::move(cmd));
    EXPECT_TRUE(r.has_value());
    if (!r) return {};
    EXPECT_TRUE(r->at("ok").as_bool()) << json::serialize(*r);
    return *r;
  }
  void subscribe(JsPeer& peer, const std::string& topic = kTopic) {
    call(peer, {{"cmd", "subscribe"}, {"topic", topic}});
  }
  std::vector<std::string> js_list(JsPeer& peer, const char* cmd, const std::string& key,
                                   const std::string& value) {
    std::vector<std::string> out;
    auto r = call(peer, {{"cmd", cmd}, {key, value}});
    if (!r.contains("peers") && !r.contains("ids")) return out;
    for (const auto& p : r.at(r.contains("peers") ? "peers" : "ids").as_array()) out.emplace_back(p.as_string());
    return out;
  }
  bool js_mesh_has(JsPeer& peer, const PeerId& who, const std::string& topic = kTopic) {
    const auto mesh = js_list(peer, "mesh", "topic", topic);
    return std::find(mesh.begin(), mesh.end(), who.to_base58()) != mesh.end();
  }
  void we_dial(CppNode& node, JsPeer& peer) {
    const std::string addr = std::string(peer.ready().at("addrs").as_array().at(0).as_string());
    ASSERT_TRUE(node.swarm.dial(*Multiaddr::parse(addr)).ok());
  }
  void js_dials(JsPeer& peer, CppNode& node) { call(peer, {{"cmd", "dial"}, {"addr", node.address().to_string()}}); }
  // Waits until node and peer hold each other in their meshes of topic.
  void meshed(CppNode& node, JsPeer& peer, const std::string& topic = kTopic) {
    const PeerId js_id = *PeerId::parse(peer.peer_id());
    ASSERT_TRUE(run_until(io, [&] {
      drain();
      return node.in_mesh(js_id, topic) && js_mesh_has(peer, node.id(), topic);
    })) << "no mesh between " << node.id().to_base58() << " and " << peer.peer_id();
  }
  void drain() {
    for (auto& n : nodes) n->drain();
  }
  // The next message event of peer on topic (nullopt after the limit).
  std::optional<json::object> js_message(JsPeer& peer, const std::string& topic = kTopic,
                                         std::chrono::seconds limit = std::chrono::seconds(15)) {
    return peer.wait_event(
        [&](const json::object& e) { return str(e, "event") == "message" && str(e, "topic") == topic; }, limit);
  }
  bool received(CppNode& node, std::size_t n) {
    return run_until(io, [&] {
      drain();
      return node.received.size() >= n;
    });
  }
  // Lets traffic settle so that what should not arrive has had its chance.
  void settle(std::chrono::milliseconds d = std::chrono::milliseconds(1500)) {
    run_until(io, [] { return false; }, d);
    drain();
  }

  asio::io_context io;
  std::vector<std::unique_ptr<JsPeer>> peers;
  std::vector<std::unique_ptr<CppNode>> nodes;
};

#define JS_OR_SKIP(name, ...)                                                          \
  JsPeer* name##_ptr = js(__VA_ARGS__);                                                \
  if (name##_ptr == nullptr) GTEST_SKIP() << "interop/node_modules missing (npm ci)"; \
  JsPeer& name = *name##_ptr

// Both directions of publishing, with the mesh formed whichever side
// dials, over TCP, QUIC and WebRTC-direct.
TEST_F(GossipInterop, PublishBothWaysWhicheverSideDials) {
  struct Udp {
    const char* option;  // the js peer's switch; null for TCP
    const char* listen;
    const char* marker;  // how its addresses read
    Protocol protocol;
  };
  const Udp quic{R"({"quic":true})", "/ip4/127.0.0.1/udp/0/quic-v1", "/quic-v1/", Protocol::kQuicV1};
  const Udp webrtc{R"({"webrtc":true})", "/ip4/127.0.0.1/udp/0/webrtc-direct", "/webrtc-direct/",
                   Protocol::kWebrtcDirect};
  struct Way {
    const Udp* udp;
    bool we_dial_first;
  };
  for (const Way& way : {Way{nullptr, true}, Way{nullptr, false}, Way{&quic, true}, Way{&quic, false},
                         Way{&webrtc, true}, Way{&webrtc, false}}) {
    const Udp* udp = way.udp;
    const bool we_dial_first = way.we_dial_first;
    SCOPED_TRACE(std::string(udp ? udp->marker : "tcp, ") + (we_dial_first ? "we dial" : "js dials"));
    JS_OR_SKIP(j, udp ? udp->option : "{}");
    CppNode& c = cpp();
    c.gossip.subscribe(kTopic);
    subscribe(j);
    if (udp) {
      ASSERT_TRUE(c.swarm.listen(*Multiaddr::parse(udp->listen)).ok());
      std::string ours, theirs;
      for (const auto& a : c.swarm.listen_addresses()) {
        if (a.to_string().find(udp->marker) != std::string::npos ||
            a.components().back().protocol == udp->protocol)
          ours = a.with_peer_id(c.id()).to_string();
      }
      for (const auto& a : j.ready().at("addrs").as_array()) {
        if (std::string(a.as_string()).find(udp->marker) != std::string::npos) theirs = std::string(a.as_string());
      }
      ASSERT_FALSE(ours.empty() || theirs.empty());
      if (we_dial_first) {
        ASSERT_TRUE(c.swarm.dial(*Multiaddr::parse(theirs)).ok());
      } else {
        call(j, {{"cmd", "dial"}, {"addr", ours}});
      }
    } else if (we_dial_first) {
      we_dial(c, j);
    } else {
      js_dials(j, c);
    }
    meshed(c, j);
    if (udp) {
      const auto conns = c.swarm.connections();
      ASSERT_EQ(conns.size(), 1u);
      EXPECT_EQ(conns[0].endpoint.remote_address().components().at(2).protocol, udp->protocol)
          << conns[0].endpoint.remote_address().to_string();
    }

    call(j, {{"cmd", "publish"}, {"topic", kTopic}, {"data", "from js"}});
    ASSERT_TRUE(received(c, 1));
    const ReceivedMessage& m = c.received[0];
    EXPECT_EQ(to_string(m.data), "from js");
    EXPECT_EQ(m.source.to_base58(), j.peer_id());
    EXPECT_EQ(m.propagation_source.to_base58(), j.peer_id());
    EXPECT_EQ(m.topic, kTopic);
    EXPECT_EQ(m.message_id, j.peer_id() + std::to_string(m.sequence_number));

    auto id = c.gossip.publish(kTopic, as_bytes("from c++"));
    ASSERT_TRUE(id.ok()) << id.error().message();
    auto got = js_message(j);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(str(*got, "text"), "from c++");
    EXPECT_EQ(str(*got, "id"), *id);
    EXPECT_EQ(str(*got, "from"), c.id().to_base58());
    EXPECT_EQ(str(*got, "propagationSource"), c.id().to_base58());
    EXPECT_EQ(*id, c.id().to_base58() + str(*got, "seqno"));
    TearDown();
  }
}

// js -> C++ -> js on a topic the node subscribes to but has no handler
// for: the middle node relays what it does not use itself.
TEST_F(GossipInterop, LineThroughUsRelays) {
  const std::string topic = "auction.prompt";
  JS_OR_SKIP(left);
  JS_OR_SKIP(right);
  CppNode& c = cpp();
  c.gossip.subscribe(topic);
  subscribe(left, topic);
  subscribe(right, topic);
  js_dials(left, c);
  we_dial(c, right);
  meshed(c, left, topic);
  meshed(c, right, topic);
  EXPECT_TRUE(js_list(left, "subscribers", "topic", topic) == std::vector<std::string>{c.id().to_base58()});

  for (int i = 0; i < 5; ++i) {
    call(left, {{"cmd", "publish"}, {"topic", topic}, {"data", "relay me " + std::to_string(i)}});
  }
  for (int i = 0; i < 5; ++i) {
    auto got = js_message(right, topic);
    ASSERT_TRUE(got.has_value()) << i;
    EXPECT_EQ(str(*got, "text"), "relay me " + std::to_string(i));
    EXPECT_EQ(str(*got, "from"), left.peer_id());
    EXPECT_EQ(str(*got, "propagationSource"), c.id().to_base58());
  }
  ASSERT_TRUE(received(c, 5));
}

// Writes raw RPCs to node on its own meshsub stream, as a peer that signs
// whatever it likes.
struct RawPeer {
  RawPeer(asio::io_context& io) : swarm(io.get_executor(), key) {}
  void send(asio::io_context& ctx, CppNode& to, const gossipsub::pb::RPC& rpc) {
    bool done = false;
    asio::co_spawn(ctx, write(to.id(), gossipsub::encode_frame(rpc), &done), asio::detached);
    run_until(ctx, [&] { return done; });
  }
  asio::awaitable<void> write(PeerId to, Bytes frame, bool* done) {
    if (!stream) {
      std::vector<std::string> protocols{"/meshsub/1.1.0"};
      auto s = co_await swarm.open_stream(to, protocols);
      if (s.ok()) stream = s->stream;
    }
    if (stream) {
      auto st = co_await stream->write_all(frame);
      (void)st;
    }
    *done = true;
  }
  Ed25519Keypair key = Ed25519Keypair::generate();
  Swarm swarm;
  std::shared_ptr<AsyncStream> stream;
};

TEST_F(GossipInterop, ForgedAndOwnSourceMessagesAreNeitherDeliveredNorRelayed) {
  JS_OR_SKIP(j);
  CppNode& c = cpp();
  c.gossip.subscribe(kTopic);
  subscribe(j);
  we_dial(c, j);
  meshed(c, j);

  RawPeer raw(io);
  ASSERT_TRUE(raw.swarm.dial(c.address()).ok());
  ASSERT_TRUE(run_until(io, [&] { return raw.swarm.is_connected(c.id()); }));
  const PeerId raw_id = PeerId::from_public_key(raw.key.public_key());
  gossipsub::pb::RPC rpc;
  auto* sub = rpc.add_subscriptions();
  sub->set_subscribe(true);
  sub->set_topic_id(kTopic);
  gossipsub::pb::Message forged = gossipsub::sign_message(raw.key, raw_id, kTopic, as_bytes("genuine"), 1);
  forged.set_data("forged");
  *rpc.add_publish() = forged;
  // Signed by the node's own key: a peer echoing or impersonating us.
  *rpc.add_publish() = gossipsub::sign_message(c.key, c.id(), kTopic, as_bytes("echo"), 7);
  gossipsub::pb::Message unsigned_message = gossipsub::sign_message(raw.key, raw_id, kTopic, as_bytes("unsigned"), 3);
  unsigned_message.clear_signature();
  *rpc.add_publish() = unsigned_message;
  gossipsub::pb::Message no_seqno = gossipsub::sign_message(raw.key, raw_id, kTopic, as_bytes("no seqno"), 4);
  no_seqno.clear_seqno();
  *rpc.add_publish() = no_seqno;
  // The same id as the forgery, properly signed: must still get through.
  *rpc.add_publish() = gossipsub::sign_message(raw.key, raw_id, kTopic, as_bytes("genuine"), 1);
  raw.send(io, c, rpc);

  ASSERT_TRUE(received(c, 1));
  auto got = js_message(j);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(str(*got, "text"), "genuine");
  settle();
  ASSERT_EQ(c.received.size(), 1u);
  EXPECT_EQ(to_string(c.received[0].data), "genuine");
  EXPECT_FALSE(js_message(j, kTopic, std::chrono::seconds(1)).has_value());
}

TEST_F(GossipInterop, MessageSizeLimitOnPublishAndReceipt) {
  JS_OR_SKIP(j);
  CppNode& c = cpp();
  c.gossip.subscribe(kTopic);
  subscribe(j);
  js_dials(j, c);
  meshed(c, j);

  auto refused = c.gossip.publish(kTopic, Bytes(65'537, 1));
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("too large"), std::string::npos);
  // js itself lets the larger one out; we drop it on receipt.
  call(j, {{"cmd", "publish"}, {"topic", kTopic}, {"size", 65'537}});
  call(j, {{"cmd", "publish"}, {"topic", kTopic}, {"size", 65'536}});
  ASSERT_TRUE(received(c, 1));
  settle();
  ASSERT_EQ(c.received.size(), 1u);
  EXPECT_EQ(c.received[0].data.size(), 65'536u);
}

// A peer outside every mesh still gets each message, through IHAVE and
// IWANT: js asks us for what we gossip, and we ask js.
TEST_F(GossipInterop, GossipRecoversWhatTheMeshMissed) {
  // js with no mesh at all: it prunes every graft, so it hears only gossip.
  JS_OR_SKIP(lazy, R"({"mesh":[0,0,0],"floodPublish":false})");
  CppNode& a = cpp();
  CppNode& c = cpp();
  a.gossip.subscribe(kTopic);
  c.gossip.subscribe(kTopic);
  subscribe(lazy);
  ASSERT_TRUE(a.swarm.dial(c.address()).ok());
  js_dials(lazy, c);
  ASSERT_TRUE(run_until(io, [&] {
    drain();
    return a.in_mesh(c.id()) && !c.gossip.peer_topics(*PeerId::parse(lazy.peer_id())).empty();
  }));
  settle(std::chrono::milliseconds(2500));  // js prunes our graft
  ASSERT_FALSE(c.in_mesh(*PeerId::parse(lazy.peer_id())));

  // a publishes only to c (lazy is not its peer); c forwards to its mesh
  // (lazy is not in it) and announces the id at its next heartbeat.
  auto id = a.gossip.publish(kTopic, as_bytes("via gossip"));
  ASSERT_TRUE(id.ok());
  auto got = js_message(lazy);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(str(*got, "id"), *id);
  EXPECT_EQ(str(*got, "propagationSource"), c.id().to_base58());

  // js publishes into no mesh and no flood: only its IHAVE tells c.
  call(lazy, {{"cmd", "publish"}, {"topic", kTopic}, {"data", "js gossip"}});
  ASSERT_TRUE(run_until(io, [&] {
    drain();
    for (const auto& m : c.received) {
      if (to_string(m.data) == "js gossip") return true;
    }
    return false;
  }));
}

// IDONTWANT goes to our v1.2 mesh peers for relayed messages above 1,000
// bytes only, and never for our own publishes.
TEST_F(GossipInterop, IdontwantOnlyAboveTheThreshold) {
  JS_OR_SKIP(j);
  CppNode& a = cpp();
  CppNode& c = cpp();
  a.gossip.subscribe(kTopic);
  c.gossip.subscribe(kTopic);
  subscribe(j);
  ASSERT_TRUE(a.swarm.dial(c.address()).ok());
  we_dial(c, j);
  meshed(c, j);
  ASSERT_TRUE(run_until(io, [&] { return c.in_mesh(a.id()); }));

  auto small = a.gossip.publish(kTopic, Bytes(1'000, 2));
  auto large = a.gossip.publish(kTopic, Bytes(1'001, 3));
  auto own = c.gossip.publish(kTopic, Bytes(5'000, 4));
  ASSERT_TRUE(small.ok() && large.ok() && own.ok());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(js_message(j).has_value()) << i;
  const auto ids = js_list(j, "idontwants", "peer", c.id().to_base58());
  EXPECT_EQ(ids, std::vector<std::string>{*large});
}

// A node that joins late is grafted and then receives what is published.
TEST_F(GossipInterop, LateJoinerReceivesAfterItsGraft) {
  JS_OR_SKIP(early);
  CppNode& c = cpp();
  c.gossip.subscribe(kTopic);
  subscribe(early);
  js_dials(early, c);
  meshed(c, early);
  call(early, {{"cmd", "publish"}, {"topic", kTopic}, {"data", "before"}});
  ASSERT_TRUE(received(c, 1));

  JS_OR_SKIP(late);
  js_dials(late, c);
  subscribe(late);
  meshed(c, late);
  call(early, {{"cmd", "publish"}, {"topic", kTopic}, {"data", "after"}});
  auto got = js_message(late);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(str(*got, "text"), "after");
  EXPECT_EQ(str(*got, "propagationSource"), c.id().to_base58());
}

}  // namespace
}  // namespace kovra::interop
