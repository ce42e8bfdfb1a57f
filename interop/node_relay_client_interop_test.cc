// The real kovra-daemon binary dialling js-libp2p peers (relay_peer.mjs)
// through Circuit Relay v2 relays on loopback: a js relay, and another
// node in relay mode. The node holds no reservation anywhere, so peers
// cannot reach it through a relay; what it dials through one runs on a
// limited connection that the relay cuts at its byte allowance.
#include <gtest/gtest.h>

#include "js_peer.h"
#include "main/testing/node_process.h"

namespace kovra::interop {
namespace {

using daemon::testing::NodePorts;
using daemon::testing::NodeProcess;

bool ok(const std::optional<json::object>& answer) {
  return answer && answer->at("ok").is_bool() && answer->at("ok").as_bool();
}

std::string dump(const std::optional<json::object>& answer) {
  return answer ? json::serialize(*answer) : std::string("no answer");
}

bool has_circuit(const json::value& addrs) {
  for (const auto& a : addrs.as_array()) {
    if (a.as_string().find("/p2p-circuit") != std::string::npos) return true;
  }
  return false;
}

class NodeRelayClient : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kovra-node-relay-client-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // Starts a js peer that reserves a slot on the relay at relay_addr and
  // waits until it announces its relayed address. It dials nothing but the
  // relay and relayed addresses, so it keeps to the circuit.
  std::unique_ptr<JsPeer> reserving_target(const std::string& relay_addr) {
    auto target =
        std::make_unique<JsPeer>(io_, "relay_peer.mjs", std::vector<std::string>{relay_addr, "--relayed-only"});
    if (!target->started()) return nullptr;
    if (!has_circuit(target->ready().at("addrs"))) {
      auto announced = target->wait_event(
          [&](const json::object& e) { return text_of(e, "event") == "addrs" && has_circuit(e.at("addrs")); },
          std::chrono::seconds(30));
      if (!announced) return nullptr;
    }
    return target;
  }

  // The js peer's connections to peer, as it reports them.
  json::array connections(JsPeer& js, const std::string& peer) {
    auto answer = js.call({{"cmd", "connections"}, {"peer", peer}});
    if (!ok(answer)) return {};
    return answer->at("conns").as_array();
  }

  // Starts a node that dials circuit at start-up; its peer id is read
  // from its start-up output.
  void start_dialling_node(NodeProcess& node, const std::string& circuit, std::vector<std::string> extra = {}) {
    const NodePorts ports = NodePorts::pick();
    std::vector<std::string> args = ports.args();
    args.push_back("--bootstrap-node");
    args.push_back(circuit);
    args.insert(args.end(), extra.begin(), extra.end());
    node.start(args);
    ports_ = ports;
  }

  asio::io_context io_;
  std::filesystem::path root_;
  NodePorts ports_{};
};

// True when one line of output holds both texts.
bool line_with(const std::string& output, std::string_view a, std::string_view b) {
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    const std::string_view line(output.data() + start, end - start);
    if (line.find(a) != std::string_view::npos && line.find(b) != std::string_view::npos) return true;
    start = end + 1;
  }
  return false;
}

// The js relay's address with its peer id, from its ready line.
std::string tcp_address(const JsPeer& js) { return js.address("tcp"); }

TEST_F(NodeRelayClient, NodeDialsAJsPeerThroughAJsRelayOnALimitedConnection) {
  JsPeer relay(io_, "relay_peer.mjs", {"--serve"});
  if (!relay.started()) GTEST_SKIP() << "js-libp2p is not installed: run npm ci in interop/";
  auto target = reserving_target(tcp_address(relay));
  ASSERT_NE(target, nullptr);

  NodeProcess node(root_ / "node");
  const std::string circuit = tcp_address(relay) + "/p2p-circuit/p2p/" + target->peer_id();
  start_dialling_node(node, circuit);

  // The node greets the target over the circuit on the request-response
  // protocol and gets its answer.
  auto greeted = target->wait_event([](const json::object& e) { return text_of(e, "event") == "handshake"; },
                                    std::chrono::seconds(40));
  ASSERT_TRUE(greeted.has_value()) << node.out() << node.err();
  EXPECT_EQ(text_of(*greeted, "kind"), "PING");
  EXPECT_TRUE(greeted->at("limited").as_bool());
  const std::string node_id = text_of(*greeted, "peer");
  ASSERT_TRUE(node.wait_for_text("\"handshake response\"")) << node.out();
  EXPECT_TRUE(node.wait_for_text("\"kind\":\"PONG\"")) << node.out();
  // Identify ran over it, and the node logged the connection as relayed.
  EXPECT_TRUE(node.wait_for([&](const std::string& o) {
    return o.find("identify info received") != std::string::npos && o.find(target->peer_id()) != std::string::npos;
  })) << node.out();
  EXPECT_TRUE(line_with(node.out(), "\"peer connected\"", "/p2p-circuit")) << node.out();

  // At the target the connection is the relayed, limited one; ping runs on it.
  const json::array conns = connections(*target, node_id);
  ASSERT_EQ(conns.size(), 1u) << json::serialize(conns) << node.out();
  EXPECT_TRUE(conns[0].at("limited").as_bool());
  EXPECT_NE(std::string(conns[0].at("remoteAddr").as_string()).find("/p2p-circuit"), std::string::npos);
  auto pinged = target->call({{"cmd", "ping"}, {"peer", node_id}});
  EXPECT_TRUE(ok(pinged)) << dump(pinged);

  // The node answers a request on the control protocol over the circuit.
  auto answered = target->call({{"cmd", "control_work"}, {"peer", node_id}, {"prompt_size", 1000}});
  ASSERT_TRUE(ok(answered)) << dump(answered) << node.out();
  EXPECT_FALSE(text_of(*answered, "answer").empty()) << dump(answered);
  EXPECT_EQ(target->call({{"cmd", "connections"}, {"peer", node_id}})->at("count").to_number<int>(), 1);
  EXPECT_EQ(node.terminate(), 0) << node.err();
}

TEST_F(NodeRelayClient, ANodeInRelayModeCarriesAnotherNodesCircuit) {
  JsPeer probe(io_, "relay_peer.mjs");
  if (!probe.started()) GTEST_SKIP() << "js-libp2p is not installed: run npm ci in interop/";
  NodeProcess relay_node(root_ / "relay");
  const NodePorts relay_ports = NodePorts::pick();
  std::vector<std::string> relay_args = relay_ports.args();
  relay_args.push_back("--relay-mode");
  relay_node.start(relay_args);
  ASSERT_TRUE(relay_node.wait_for_text("\"listening on\"")) << relay_node.out() << relay_node.err();
  const std::string relay_tcp = "/ip4/127.0.0.1/tcp/" + std::to_string(relay_ports.tcp);
  auto first = probe.call({{"cmd", "dial"}, {"addr", relay_tcp}});
  ASSERT_TRUE(ok(first)) << dump(first);
  const std::string relay_addr = relay_tcp + "/p2p/" + text_of(*first, "peer");

  auto target = reserving_target(relay_addr);
  ASSERT_NE(target, nullptr) << relay_node.out();
  ASSERT_TRUE(relay_node.wait_for_text("relay server: reservation accepted")) << relay_node.out();

  NodeProcess node(root_ / "node");
  start_dialling_node(node, relay_addr + "/p2p-circuit/p2p/" + target->peer_id());
  auto greeted = target->wait_event([](const json::object& e) { return text_of(e, "event") == "handshake"; },
                                    std::chrono::seconds(40));
  ASSERT_TRUE(greeted.has_value()) << node.out() << node.err() << relay_node.out();
  EXPECT_TRUE(greeted->at("limited").as_bool());
  const std::string node_id = text_of(*greeted, "peer");
  ASSERT_TRUE(node.wait_for_text("\"kind\":\"PONG\"")) << node.out();
  const json::array conns = connections(*target, node_id);
  ASSERT_EQ(conns.size(), 1u) << json::serialize(conns) << node.out();
  EXPECT_TRUE(conns[0].at("limited").as_bool());
  auto pinged = target->call({{"cmd", "ping"}, {"peer", node_id}});
  EXPECT_TRUE(ok(pinged)) << dump(pinged);
  // The relay's limit as the js side reports it: what remains of 131,072.
  const json::value& bytes = conns[0].at("bytes");
  ASSERT_TRUE(bytes.is_string()) << json::serialize(conns);
  EXPECT_LE(std::stoll(std::string(bytes.as_string())), 131'072);

  // A request within the allowance is answered over the circuit; one past
  // 131,072 bytes is cut by the relay, the dialling node sees the
  // connection go, and both nodes carry on.
  auto small = target->call({{"cmd", "control_work"}, {"peer", node_id}, {"prompt_size", 1000}});
  ASSERT_TRUE(ok(small)) << dump(small) << node.out();
  auto flood = target->call({{"cmd", "control_work"}, {"peer", node_id}, {"prompt_size", 200000}},
                            std::chrono::seconds(60));
  ASSERT_TRUE(flood.has_value());
  EXPECT_FALSE(ok(flood)) << dump(flood);
  EXPECT_TRUE(node.wait_for_text("\"peer disconnected\"", std::chrono::seconds(40))) << node.out();
  EXPECT_FALSE(line_with(node.out(), "work request via req/resp", "relayed-200000")) << node.out();
  const std::string node_tcp = "/ip4/127.0.0.1/tcp/" + std::to_string(ports_.tcp) + "/p2p/" + node_id;
  auto direct = probe.call({{"cmd", "dial"}, {"addr", node_tcp}});
  ASSERT_TRUE(ok(direct)) << dump(direct) << node.err();
  auto again = probe.call({{"cmd", "ping"}, {"peer", node_id}});
  EXPECT_TRUE(ok(again)) << dump(again);
  EXPECT_TRUE(relay_node.running());

  EXPECT_EQ(node.terminate(), 0) << node.err();
  EXPECT_EQ(relay_node.terminate(), 0) << relay_node.err();
}

TEST_F(NodeRelayClient, APeerCannotReachTheNodeThroughARelayItHoldsNoReservationOn) {
  JsPeer relay(io_, "relay_peer.mjs", {"--serve"});
  if (!relay.started()) GTEST_SKIP() << "js-libp2p is not installed: run npm ci in interop/";
  NodeProcess node(root_ / "node");
  const NodePorts ports = NodePorts::pick();
  std::vector<std::string> args = ports.args();
  args.push_back("--bootstrap-node");
  args.push_back(tcp_address(relay));
  node.start(args);
  ASSERT_TRUE(node.wait_for_text("\"peer connected\"", std::chrono::seconds(30))) << node.out() << node.err();

  // The node's id, learnt by another peer dialling it directly: a peer
  // already connected to the node would not dial the circuit at all.
  JsPeer prober(io_, "relay_peer.mjs");
  ASSERT_TRUE(prober.started());
  const std::string node_tcp = "/ip4/127.0.0.1/tcp/" + std::to_string(ports.tcp);
  auto probed = prober.call({{"cmd", "dial"}, {"addr", node_tcp}});
  ASSERT_TRUE(ok(probed)) << dump(probed);
  const std::string node_id = text_of(*probed, "peer");

  JsPeer dialer(io_, "relay_peer.mjs");
  ASSERT_TRUE(dialer.started());
  auto relayed = dialer.call({{"cmd", "dial"}, {"addr", tcp_address(relay) + "/p2p-circuit/p2p/" + node_id}});
  ASSERT_TRUE(relayed.has_value());
  EXPECT_FALSE(ok(relayed)) << dump(relayed);
  EXPECT_NE(text_of(*relayed, "error").find("NO_RESERVATION"), std::string::npos) << dump(relayed);
  // The node is unharmed: it still takes a direct connection and a ping.
  auto direct = dialer.call({{"cmd", "dial"}, {"addr", node_tcp + "/p2p/" + node_id}});
  ASSERT_TRUE(ok(direct)) << dump(direct);
  auto pinged = dialer.call({{"cmd", "ping"}, {"peer", node_id}});
  EXPECT_TRUE(ok(pinged)) << dump(pinged);
  EXPECT_TRUE(node.running());
  EXPECT_EQ(node.terminate(), 0) << node.err();
}

}  // namespace
}  // namespace kovra::interop
