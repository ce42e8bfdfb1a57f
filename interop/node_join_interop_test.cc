// A js-libp2p peer (node_peer.mjs) joins the real kovra-daemon binary over
// TCP on loopback, as another member of the network would.
#include <gtest/gtest.h>

#include <algorithm>

#include "js_peer.h"
#include "main/testing/node_process.h"

namespace kovra::interop {
namespace {

using daemon::testing::NodePorts;
using daemon::testing::NodeProcess;

bool has(const json::array& list, std::string_view item) {
  return std::any_of(list.begin(), list.end(), [&](const json::value& v) { return v.is_string() && v.as_string() == item; });
}

std::string text_of(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
}

class NodeJoin : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kovra-node-join-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::filesystem::path root_;
};

// Starts the node (ticking every second, so its layer announcement follows
// 30 s after the first) and has js, already subscribed to the node's
// announcement and work topics, dial it over TCP. Returns the node's peer
// id, or an empty text after a failed assertion.
std::string join(JsPeer& js, NodeProcess& node) {
  for (const char* topic : {"kovra-layer-announcements", "kovra-work"}) {
    auto done = js.call({{"cmd", "subscribe"}, {"topic", topic}});
    EXPECT_TRUE(done && done->at("ok").as_bool()) << topic;
  }
  NodePorts ports = NodePorts::pick();
  std::vector<std::string> args = ports.args();
  args.insert(args.end(), {"--reconnect-seconds", "1"});
  node.start(args);
  if (!node.wait_for_text("\"listening on\"")) {
    ADD_FAILURE() << node.out() << node.err();
    return {};
  }
  auto dialled = js.call({{"cmd", "dial"}, {"addr", "/ip4/127.0.0.1/tcp/" + std::to_string(ports.tcp)}});
  if (!dialled || !dialled->at("ok").as_bool()) {
    ADD_FAILURE() << (dialled ? json::serialize(*dialled) : "no answer") << "\n" << node.out();
    return {};
  }
  std::string peer = text_of(*dialled, "peer");
  EXPECT_EQ(peer.rfind("12D3KooW", 0), 0u) << peer;
  return peer;
}

TEST_F(NodeJoin, JsPeerIdentifiesTheNodeAndHearsItsLayerAnnouncement) {
  asio::io_context io;
  JsPeer js(io, "node_peer.mjs");
  if (!js.started()) GTEST_SKIP() << "js-libp2p is not installed: run npm ci in interop/";
  NodeProcess node(root_ / "node", {{"KOVRA_MDNS", "off"}});
  const std::string node_peer = join(js, node);
  ASSERT_FALSE(node_peer.empty());

  // Identify: the node's protocol version and every protocol it serves.
  auto identified = js.wait_event(
      [&](const json::object& e) { return text_of(e, "event") == "identify" && text_of(e, "peer") == node_peer; });
  ASSERT_TRUE(identified.has_value()) << node.out();
  EXPECT_EQ(text_of(*identified, "protocolVersion"), "/kovra/1.0.0");
  const json::array& protocols = identified->at("protocols").as_array();
  for (const char* p : {"/kovra/1.0.0/handshake", "/kovra/kovra/verify/1.0.0", "/kovra/control/work/1.0.0",
                        "/kovra/ledger/sync/1.0.0", "/meshsub/1.2.0", "/meshsub/1.1.0", "/meshsub/1.0.0",
                        "/ipfs/id/1.0.0", "/ipfs/ping/1.0.0"}) {
    EXPECT_TRUE(has(protocols, p)) << p << " missing from " << json::serialize(protocols);
  }
  // Kademlia runs as a client without relay mode: it asks, it does not serve.
  EXPECT_FALSE(has(protocols, "/ipfs/kad/1.0.0")) << json::serialize(protocols);
  // Nor does it relay circuits for others.
  EXPECT_FALSE(has(protocols, "/libp2p/circuit/relay/0.2.0/hop")) << json::serialize(protocols);
  // The node greets the new connection with its handshake.
  auto greeted = js.wait_event([](const json::object& e) { return text_of(e, "event") == "handshake"; });
  ASSERT_TRUE(greeted.has_value()) << node.out();
  EXPECT_EQ(text_of(*greeted, "kind"), "PING");

  // The layer announcement of the node's maintenance tick.
  auto announced = js.wait_event(
      [&](const json::object& e) {
        return text_of(e, "event") == "message" && text_of(e, "topic") == "kovra-layer-announcements";
      },
      std::chrono::seconds(50));
  ASSERT_TRUE(announced.has_value()) << node.out();
  EXPECT_EQ(text_of(*announced, "from"), node_peer);
  EXPECT_NE(text_of(*announced, "text").find("\"peer_id\":\"" + node_peer + "\""), std::string::npos)
      << text_of(*announced, "text");
  EXPECT_EQ(node.terminate(), 0) << node.err();
}

TEST_F(NodeJoin, WorkSentOnTheControlProtocolIsPublishedOnlyWhenValid) {
  asio::io_context io;
  JsPeer js(io, "node_peer.mjs");
  if (!js.started()) GTEST_SKIP() << "js-libp2p is not installed: run npm ci in interop/";
  NodeProcess node(root_ / "node", {{"KOVRA_MDNS", "off"}});
  const std::string node_peer = join(js, node);
  ASSERT_FALSE(node_peer.empty());

  struct Case {
    const char* id;
    int min_tokens;
    std::string answer;
  };
  const Case cases[] = {
      {"js-work-bad", 0, "rejected: min_tokens must be in range 1..=1024"},
      {"js-work-1", 4, "published kovra-work"},
  };
  for (const Case& c : cases) {
    auto answered = js.call({{"cmd", "control_work"},
                             {"peer", node_peer},
                             {"request_id", c.id},
                             {"prompt_context", "What is two plus two?"},
                             {"min_tokens", c.min_tokens}});
    ASSERT_TRUE(answered.has_value()) << c.id;
    ASSERT_TRUE(answered->at("ok").as_bool()) << json::serialize(*answered) << "\n" << node.out();
    EXPECT_EQ(text_of(*answered, "answer"), c.answer) << c.id;
  }
  // js itself is subscribed to "kovra-work" and hears the node publish it.
  auto work = js.wait_event([&](const json::object& e) {
    return text_of(e, "event") == "message" && text_of(e, "topic") == "kovra-work";
  });
  ASSERT_TRUE(work.has_value()) << node.out();
  EXPECT_EQ(text_of(*work, "from"), node_peer);
  EXPECT_NE(text_of(*work, "text").find("\"request_id\":\"js-work-1\""), std::string::npos) << text_of(*work, "text");
  EXPECT_FALSE(js.wait_event(
                     [&](const json::object& e) {
                       return text_of(e, "event") == "message" &&
                              text_of(e, "text").find("js-work-bad") != std::string::npos;
                     },
                     std::chrono::seconds(1))
                   .has_value());
  EXPECT_EQ(node.terminate(), 0) << node.err();
}

}  // namespace
}  // namespace kovra::interop
