// Hole punching between the real kovra-daemon and js-libp2p's DCUtR, in a
// lab of network namespaces with global-looking addresses. A js relay sits
// on one host, a js peer that reserved a slot there on another, and the
// node on a third host that nobody can dial (as behind a NAT). The node
// reaches the js peer through the relay; the js peer cannot dial it back
// directly, so the two punch through with DCUtR: the node dials the js
// peer's address the moment SYNC arrives, and the relayed connection gives
// way to the direct one. A second test puts our own stack on the js
// peer's host instead, so both roles of the exchange are ours.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "js_peer.h"
#include "main/testing/node_process.h"
#include "p2p/dcutr/dcutr.h"
#include "p2p/relay/circuit.pb.h"
#include "p2p/relay/framing.h"
#include "p2p/relay/protocol.h"
#include "p2p/relay/relay_client.h"
#include "p2p/testing/netns_lab.h"

namespace kovra::interop {
namespace {

using daemon::testing::NodeProcess;
using p2p::testing::NetnsLab;

constexpr std::size_t kRelayHost = 0, kPeerHost = 1, kNodeHost = 2;

std::string dump(const std::optional<json::object>& answer) {
  return answer ? json::serialize(*answer) : std::string("no answer");
}

// The address in addrs that starts with prefix, else empty.
std::string address_on(const json::value& addrs, const std::string& prefix) {
  for (const auto& a : addrs.as_array()) {
    const std::string s(a.as_string());
    if (s.rfind(prefix, 0) == 0 && s.find("/p2p-circuit") == std::string::npos) return s;
  }
  return {};
}

bool has_circuit(const json::value& addrs) {
  for (const auto& a : addrs.as_array()) {
    if (a.as_string().find("/p2p-circuit") != std::string::npos) return true;
  }
  return false;
}

// The lab, with the js relay running on its relay host and the node's host
// closed to inbound TCP: nothing reaches the node's listeners, while what
// it dials works.
class NodeDcutr : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kovra-node-dcutr-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    lab_.emplace(3);
    if (!lab_->ok()) GTEST_SKIP() << "cannot make network namespaces here: " << lab_->error();
    relay_ = std::make_unique<JsPeer>(
        io_, lab_->exec_argv(kRelayHost, {"node", "dcutr_peer.mjs", "relay", NetnsLab::address(kRelayHost)}));
    if (!relay_->started()) GTEST_SKIP() << "js-libp2p is not installed: run npm ci in interop/";
    relay_addr_ = address_on(relay_->ready().at("addrs"), "/ip4/" + NetnsLab::address(kRelayHost) + "/");
    ASSERT_FALSE(relay_addr_.empty()) << json::serialize(relay_->ready());
    ASSERT_TRUE(lab_->block_inbound(kNodeHost)) << lab_->error();
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::filesystem::path root_;
  // Declared before what runs inside it, so it goes last.
  std::optional<NetnsLab> lab_;
  asio::io_context io_;
  std::unique_ptr<JsPeer> relay_;
  std::string relay_addr_;
};

TEST_F(NodeDcutr, JsPeerAndNodePunchThroughToADirectConnection) {
  NetnsLab& lab = *lab_;
  asio::io_context& io = io_;
  const std::string& relay_addr = relay_addr_;

  JsPeer peer(io, lab.exec_argv(kPeerHost, {"node", "dcutr_peer.mjs", "peer", NetnsLab::address(kPeerHost), relay_addr}));
  ASSERT_TRUE(peer.started());
  if (!has_circuit(peer.ready().at("addrs"))) {
    auto reserved = peer.wait_event(
        [](const json::object& e) { return text_of(e, "event") == "addrs" && has_circuit(e.at("addrs")); },
        std::chrono::seconds(30));
    ASSERT_TRUE(reserved.has_value()) << "the js peer got no reservation on the relay";
  }

  NodeProcess node(root_ / "node", {{"KOVRA_LOG", "kovra_daemon=debug"}});
  const std::string circuit = relay_addr + "/p2p-circuit/p2p/" + peer.peer_id();
  lab.in(kNodeHost, [&] {
    node.start({"--tcp-port", "4001", "--bootstrap-node", circuit, "--reconnect-seconds", "2"});
    return 0;
  });
  ASSERT_GT(node.pid(), 0);

  // The relayed connection first: the node dialled it, so it is inbound
  // and limited at the js peer.
  auto relayed = peer.wait_event(
      [](const json::object& e) {
        return text_of(e, "event") == "connection" && text_of(e, "remoteAddr").find("/p2p-circuit") != std::string::npos;
      },
      std::chrono::seconds(60));
  ASSERT_TRUE(relayed.has_value()) << node.out() << node.err();
  const std::string node_id = text_of(*relayed, "peer");
  EXPECT_EQ(text_of(*relayed, "direction"), "inbound");

  // The node reports the punch as done for that peer...
  const std::string outcome = "dcutr event: Event { remote_peer_id: " + peer.peer_id() + ", result: Ok(()) }";
  ASSERT_TRUE(node.wait_for([&](const std::string& out) { return out.find(outcome) != std::string::npos; },
                            std::chrono::seconds(60)))
      << node.out() << node.err();

  // ...and the js peer holds a direct connection to the node, which the
  // node dialled (the js peer cannot reach the node's listener).
  std::optional<json::object> direct;
  for (int i = 0; i < 100 && !direct; ++i) {
    auto listed = peer.call({{"cmd", "connections"}, {"peer", node_id}});
    ASSERT_TRUE(listed.has_value());
    for (const auto& c : listed->at("connections").as_array()) {
      const auto& o = c.as_object();
      if (text_of(o, "remoteAddr").find("/p2p-circuit") == std::string::npos) direct = o;
    }
    if (!direct) io.run_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(direct.has_value()) << node.out();
  EXPECT_EQ(text_of(*direct, "direction"), "inbound") << dump(direct);
  EXPECT_FALSE(direct->at("limited").as_bool()) << dump(direct);
  EXPECT_EQ(text_of(*direct, "remoteAddr").rfind("/ip4/" + NetnsLab::address(kNodeHost) + "/tcp/", 0), 0u)
      << dump(direct);
  // The relayed connection gives way to the direct one.
  bool relayed_gone = false;
  for (int i = 0; i < 100 && !relayed_gone; ++i) {
    auto listed = peer.call({{"cmd", "connections"}, {"peer", node_id}});
    ASSERT_TRUE(listed.has_value());
    relayed_gone = true;
    for (const auto& c : listed->at("connections").as_array()) {
      if (text_of(c.as_object(), "remoteAddr").find("/p2p-circuit") != std::string::npos) relayed_gone = false;
    }
    if (!relayed_gone) io.run_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(relayed_gone);
  EXPECT_EQ(node.terminate(), 0) << node.err();
}

// Our stack where the js peer stood. The node never reserves a slot on a
// relay, and relays bring circuits only to peers holding one, so this
// side reserves by hand (a raw hop RESERVE, as a peer listening through
// the relay would) and is otherwise the library as the node runs it: the
// relay client takes the circuit the node opens, which makes this side
// the one that starts the exchange and the node the one that answers.
TEST_F(NodeDcutr, OurStackOnBothSidesPunchesThrough) {
  NetnsLab& lab = *lab_;
  asio::io_context& io = io_;
  const std::string& relay_addr = relay_addr_;
  NodeProcess node(root_ / "node", {{"KOVRA_LOG", "kovra_daemon=debug"}});

  // The test's thread works inside the peer host from here on, so that the
  // sockets our swarm opens later are made there too.
  lab.in(kPeerHost, [&] {
    p2p::SwarmConfig swarm_config;
    // The reservation lives as long as the connection to the relay, which
    // carries no stream once it is made.
    swarm_config.idle_timeout = std::chrono::minutes(3);
    p2p::Swarm swarm(io.get_executor(), p2p::Ed25519Keypair::generate(), swarm_config);
    auto relay_pair = p2p::relay::make_relay_client(swarm);
    swarm.add_transport(std::move(relay_pair.transport));
    swarm.add_behaviour(*relay_pair.behaviour);
    p2p::dcutr::Dcutr dcutr(swarm);
    swarm.add_behaviour(dcutr);
    ASSERT_TRUE(swarm.listen(p2p::Multiaddr::parse("/ip4/0.0.0.0/tcp/4010").value()).ok());

    const p2p::Multiaddr relay_ma = p2p::Multiaddr::parse(relay_addr).value();
    std::optional<p2p::relay::pb::HopMessage> answer;
    bool reserve_done = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      auto conn = co_await swarm.connect(relay_ma);
      if (conn.ok()) {
        std::vector<std::string> hop{std::string(p2p::relay::kHopProtocol)};
        auto stream = co_await swarm.open_stream(*conn, std::move(hop));
        if (stream.ok()) {
          p2p::relay::pb::HopMessage reserve;
          reserve.set_type(p2p::relay::pb::HopMessage::RESERVE);
          if ((co_await p2p::relay::write_message(*stream->stream, reserve)).ok()) {
            answer = co_await p2p::relay::read_message<p2p::relay::pb::HopMessage>(*stream->stream);
          }
        }
      }
      reserve_done = true;
    }, asio::detached);
    const auto reserve_until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!reserve_done && std::chrono::steady_clock::now() < reserve_until) io.run_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(answer.has_value()) << "no answer to the reservation";
    ASSERT_EQ(answer->status(), p2p::relay::pb::OK) << answer->DebugString();

    const std::string us = swarm.local_peer_id().to_base58();
    lab.in(kNodeHost, [&] {
      node.start({"--tcp-port", "4001", "--bootstrap-node", relay_addr + "/p2p-circuit/p2p/" + us,
                  "--reconnect-seconds", "2"});
      return 0;
    });
    ASSERT_GT(node.pid(), 0);

    std::optional<p2p::dcutr::Event> outcome;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!outcome && std::chrono::steady_clock::now() < until) {
      io.run_for(std::chrono::milliseconds(10));
      outcome = dcutr.poll();
    }
    ASSERT_TRUE(outcome.has_value()) << node.out() << node.err();
    EXPECT_FALSE(outcome->error.has_value()) << *outcome->error << node.out();
    const p2p::PeerId node_id = outcome->remote_peer_id;

    // The node answered and reports the same outcome for us.
    const std::string logged = "dcutr event: Event { remote_peer_id: " + us + ", result: Ok(()) }";
    ASSERT_TRUE(node.wait_for([&](const std::string& out) { return out.find(logged) != std::string::npos; },
                              std::chrono::seconds(30)))
        << node.out();
    // The direct connection is one the node dialled (nobody can dial it),
    // and the relayed one is gone.
    bool settled = false;
    const auto settle_until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!settled && std::chrono::steady_clock::now() < settle_until) {
      io.run_for(std::chrono::milliseconds(10));
      bool direct = false, relayed = false;
      for (const auto& c : swarm.connections()) {
        if (c.peer != node_id) continue;
        if (c.endpoint.is_relayed()) relayed = true;
        else if (!c.endpoint.dialer) direct = true;
      }
      settled = direct && !relayed;
    }
    EXPECT_TRUE(settled);
    EXPECT_EQ(node.terminate(), 0) << node.err();
  });
}

}  // namespace
}  // namespace kovra::interop
