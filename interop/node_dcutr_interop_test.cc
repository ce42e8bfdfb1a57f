// Hole punching between the real kovra-daemon and js-libp2p's DCUtR, in a
// lab of network namespaces with global-looking addresses. A js relay sits
// on one host, a js peer that reserved a slot there on another, and the
// node on a third host that nobody can dial (as behind a NAT). The node
// reaches the js peer through the relay; the js peer cannot dial it back
// directly, so the two punch through with DCUtR: the node dials the js
// peer's address the moment SYNC arrives, and the relayed connection gives
// way to the direct one.
#include <gtest/gtest.h>

#include "js_peer.h"
#include "main/testing/node_process.h"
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

class NodeDcutr : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kovra-node-dcutr-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::filesystem::path root_;
};

TEST_F(NodeDcutr, JsPeerAndNodePunchThroughToADirectConnection) {
  NetnsLab lab(3);
  if (!lab.ok()) GTEST_SKIP() << "cannot make network namespaces here: " << lab.error();
  asio::io_context io;
  JsPeer relay(io, lab.exec_argv(kRelayHost, {"node", "dcutr_peer.mjs", "relay", NetnsLab::address(kRelayHost)}));
  if (!relay.started()) GTEST_SKIP() << "js-libp2p is not installed: run npm ci in interop/";
  const std::string relay_addr = address_on(relay.ready().at("addrs"), "/ip4/" + NetnsLab::address(kRelayHost) + "/");
  ASSERT_FALSE(relay_addr.empty()) << json::serialize(relay.ready());

  JsPeer peer(io, lab.exec_argv(kPeerHost, {"node", "dcutr_peer.mjs", "peer", NetnsLab::address(kPeerHost), relay_addr}));
  ASSERT_TRUE(peer.started());
  if (!has_circuit(peer.ready().at("addrs"))) {
    auto reserved = peer.wait_event(
        [](const json::object& e) { return text_of(e, "event") == "addrs" && has_circuit(e.at("addrs")); },
        std::chrono::seconds(30));
    ASSERT_TRUE(reserved.has_value()) << "the js peer got no reservation on the relay";
  }

  // Nothing reaches the node's listeners from now on; what it dials works.
  ASSERT_TRUE(lab.block_inbound_tcp(kNodeHost)) << lab.error();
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

}  // namespace
}  // namespace kovra::interop
