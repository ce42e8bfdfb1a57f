// Several real kovra-daemon processes on loopback, each with its own data
// folder and ports.
#include <gtest/gtest.h>

#include "main/testing/node_process.h"

namespace kovra::daemon::testing {
namespace {

std::string json_string_field(const std::string& doc, const std::string& key) {
  const std::string marker = "\"" + key + "\":\"";
  auto at = doc.find(marker);
  if (at == std::string::npos) return "";
  at += marker.size();
  return doc.substr(at, doc.find('"', at) - at);
}

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class NodeNetwork : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kovra-node-net-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // Starts node and waits until it has written its topology; its peer id.
  std::string start_and_identify(NodeProcess& node, const std::vector<std::string>& args) {
    node.start(args);
    std::string id;
    node.wait_for([&](const std::string&) {
      id = json_string_field(slurp(node.data_dir() / "topology.json"), "kovra_peer_id");
      return !id.empty();
    });
    return id;
  }

  std::filesystem::path root_;
};

TEST_F(NodeNetwork, ThreeNodesConnectRememberPeersAndRedialAfterRestart) {
  NodeProcess a(root_ / "a"), b(root_ / "b"), c(root_ / "c");
  NodePorts pa = NodePorts::pick(), pb = NodePorts::pick(), pc = NodePorts::pick();
  const std::string a_id = start_and_identify(a, pa.args());
  ASSERT_FALSE(a_id.empty()) << a.out() << a.err();
  const std::string a_addr = "/ip4/127.0.0.1/tcp/" + std::to_string(pa.tcp) + "/p2p/" + a_id;

  auto with_bootstrap = [&](NodePorts& p) {
    std::vector<std::string> args = p.args();
    args.insert(args.end(), {"--bootstrap-node", a_addr, "--reconnect-seconds", "1"});
    return args;
  };
  const std::string b_id = start_and_identify(b, with_bootstrap(pb));
  const std::string c_id = start_and_identify(c, with_bootstrap(pc));
  ASSERT_FALSE(b_id.empty());
  ASSERT_FALSE(c_id.empty());
  EXPECT_NE(b_id, c_id);

  // Both reach the first node, and it sees both.
  for (auto* n : {&b, &c}) {
    ASSERT_TRUE(n->wait_for_text("\"message\":\"peer connected\",\"peer_id\":\"" + a_id + "\"")) << n->out();
  }
  ASSERT_TRUE(a.wait_for([&](const std::string& out) {
    return out.find("\"peer connected\",\"peer_id\":\"" + b_id + "\"") != std::string::npos &&
           out.find("\"peer connected\",\"peer_id\":\"" + c_id + "\"") != std::string::npos;
  })) << a.out();

  // The dialled address is remembered; an accepted connection's send-back
  // port is not, so the first node learns only what identify told it.
  ASSERT_TRUE(b.wait_for([&](const std::string&) {
    return slurp(b.data_dir() / "known_peers.json").find(a_addr) != std::string::npos;
  })) << b.out();
  // Identify listen addresses carry the peer's id; a send-back address
  // (an ephemeral port without /p2p/) never enters the list.
  ASSERT_TRUE(a.wait_for([&](const std::string&) {
    return slurp(a.data_dir() / "known_peers.json").find("/p2p/" + b_id) != std::string::npos;
  })) << a.out();
  std::string a_known = slurp(a.data_dir() / "known_peers.json");
  for (std::size_t at = a_known.find("\"/ip4/"); at != std::string::npos; at = a_known.find("\"/ip4/", at + 1)) {
    std::string entry = a_known.substr(at, a_known.find('"', at + 1) - at);
    EXPECT_NE(entry.find("/p2p/"), std::string::npos) << entry;
  }

  // Start-up dials the first node from the bootstrap list, the first tick
  // and the DHT bootstrap at about the same time; once connected, the
  // one-second tick dials it no more.
  const std::string connected_to_a = "\"peer connected\",\"peer_id\":\"" + a_id + "\"";
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const std::size_t settled = count_of(b.out(), connected_to_a);
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));
  EXPECT_EQ(count_of(b.out(), connected_to_a), settled) << b.out();

  // A restart of the second node keeps its identity and finds the first
  // node again from known_peers.json alone.
  EXPECT_EQ(b.terminate(), 0) << b.err();
  ASSERT_TRUE(a.wait_for_text("\"peer disconnected\",\"peer_id\":\"" + b_id + "\"")) << a.out();
  std::vector<std::string> plain = pb.args();
  EXPECT_EQ(start_and_identify(b, plain), b_id);
  ASSERT_TRUE(b.wait_for_text("\"message\":\"peer connected\",\"peer_id\":\"" + a_id + "\"")) << b.out();

  for (auto* n : {&a, &b, &c}) EXPECT_EQ(n->terminate(), 0) << n->err();
}

}  // namespace
}  // namespace kovra::daemon::testing
