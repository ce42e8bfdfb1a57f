// The real kovra-daemon binary in relay mode as a Circuit Relay v2 relay
// for js-libp2p peers (relay_peer.mjs) on loopback: one reserves a slot,
// another reaches it through the node, and the node's limits hold.
#include <gtest/gtest.h>

#include "js_peer.h"
#include "main/testing/node_process.h"

namespace kovra::interop {
namespace {

using daemon::testing::NodePorts;
using daemon::testing::NodeProcess;

std::string text_of(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
}

bool ok(const std::optional<json::object>& answer) {
  return answer && answer->at("ok").is_bool() && answer->at("ok").as_bool();
}

std::string dump(const std::optional<json::object>& answer) {
  return answer ? json::serialize(*answer) : std::string("no answer");
}

class NodeRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kovra-node-relay-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::filesystem::path root_;
};

TEST_F(NodeRelay, JsPeersReserveAndMeetThroughTheNodeWithinItsLimits) {
  asio::io_context io;
  JsPeer dialer(io, "relay_peer.mjs");
  if (!dialer.started()) GTEST_SKIP() << "js-libp2p is not installed: run npm ci in interop/";
  NodeProcess node(root_ / "node", {{"KOVRA_MDNS", "off"}});
  const NodePorts ports = NodePorts::pick();
  std::vector<std::string> args = ports.args();
  args.push_back("--relay-mode");
  node.start(args);
  ASSERT_TRUE(node.wait_for_text("\"listening on\"")) << node.out() << node.err();

  const std::string tcp_addr = "/ip4/127.0.0.1/tcp/" + std::to_string(ports.tcp);
  auto first = dialer.call({{"cmd", "dial"}, {"addr", tcp_addr}});
  ASSERT_TRUE(ok(first)) << dump(first) << node.out();
  const std::string relay_addr = tcp_addr + "/p2p/" + text_of(*first, "peer");

  // The target reserves a slot while it starts and then announces its
  // relayed address.
  JsPeer target(io, "relay_peer.mjs", {relay_addr});
  ASSERT_TRUE(target.started()) << node.out();
  auto has_circuit = [](const json::value& addrs) {
    for (const auto& a : addrs.as_array()) {
      if (a.as_string().find("/p2p-circuit") != std::string::npos) return true;
    }
    return false;
  };
  if (!has_circuit(target.ready().at("addrs"))) {
    auto announced = target.wait_event(
        [&](const json::object& e) { return text_of(e, "event") == "addrs" && has_circuit(e.at("addrs")); },
        std::chrono::seconds(30));
    ASSERT_TRUE(announced.has_value()) << node.out();
  }
  ASSERT_TRUE(node.wait_for_text("relay server: reservation accepted")) << node.out();
  EXPECT_NE(node.out().find(target.peer_id()), std::string::npos);

  // The dialer reaches the target through the node on a limited connection.
  const std::string circuit = relay_addr + "/p2p-circuit/p2p/" + target.peer_id();
  auto relayed = dialer.call({{"cmd", "dial"}, {"addr", circuit}});
  ASSERT_TRUE(ok(relayed)) << dump(relayed) << node.out();
  EXPECT_EQ(text_of(*relayed, "peer"), target.peer_id());
  ASSERT_TRUE(relayed->at("limits").is_object()) << dump(relayed);
  // js reports what is left of the 131,072 bytes once its handshakes ran.
  const std::string left = text_of(relayed->at("limits").as_object(), "bytes");
  EXPECT_GT(std::stoll(left.empty() ? "0" : left), 120'000) << dump(relayed);
  EXPECT_LE(std::stoll(left.empty() ? "0" : left), 131'072) << dump(relayed);
  EXPECT_EQ(relayed->at("limits").at("seconds").to_number<std::int64_t>(), 120) << dump(relayed);
  auto pinged = dialer.call({{"cmd", "ping"}, {"peer", target.peer_id()}});
  EXPECT_TRUE(ok(pinged)) << dump(pinged);
  auto echoed = dialer.call({{"cmd", "echo"}, {"peer", target.peer_id()}, {"size", 4096}});
  ASSERT_TRUE(ok(echoed)) << dump(echoed);
  EXPECT_TRUE(echoed->at("ok").as_bool()) << dump(echoed);

  // One peer holds at most four reservations, one per connection.
  auto reserved = dialer.call({{"cmd", "raw_reserve"}, {"addr", relay_addr}, {"count", 5}});
  ASSERT_TRUE(ok(reserved)) << dump(reserved);
  const json::array& results = reserved->at("results").as_array();
  ASSERT_EQ(results.size(), 5u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(results[i].at("status").to_number<int>(), 100) << i << " " << dump(reserved);
    EXPECT_TRUE(results[i].at("reservation").as_bool()) << i;
  }
  EXPECT_EQ(results[4].at("status").to_number<int>(), 201) << dump(reserved);  // RESOURCE_LIMIT_EXCEEDED
  EXPECT_FALSE(results[4].at("reservation").as_bool());
  EXPECT_TRUE(node.wait_for_text("relay server: reservation denied")) << node.out();

  // Past 131,072 bytes in one direction the node cuts the circuit.
  auto flood = dialer.call({{"cmd", "echo"}, {"peer", target.peer_id()}, {"size", 262144}});
  ASSERT_TRUE(flood.has_value());
  EXPECT_FALSE(ok(flood) && flood->at("ok").as_bool()) << dump(flood);
  EXPECT_EQ(node.terminate(), 0) << node.err();
}

}  // namespace
}  // namespace kovra::interop
