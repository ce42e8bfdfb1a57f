// The node's start-up and shutdown, from the real kovra-daemon binary.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "main/testing/node_process.h"

namespace kovra::daemon::testing {
namespace {

// Takes port on every IPv4 interface (listening, for TCP); the socket.
int hold_port(uint16_t port, int type) {
  const int fd = socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  if (type == SOCK_STREAM) {
    EXPECT_EQ(listen(fd, 1), 0);
  }
  return fd;
}

class NodeStartup : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kovra-node-start-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // The peer id from the banner line "Peer ID      : <first 20>…".
  static std::string banner_peer_id(const std::string& out) {
    const std::string marker = "Peer ID      : ";
    auto at = out.find(marker);
    if (at == std::string::npos) return "";
    return out.substr(at + marker.size(), 20);
  }

  std::filesystem::path root_;
};

TEST_F(NodeStartup, RunsShowsTheBannerWritesTopologyAndStopsOnSigterm) {
  NodeProcess node(root_ / "a");
  NodePorts ports = NodePorts::pick();
  node.start(ports.args());
  ASSERT_TRUE(node.wait_for_text("Kovra Daemon  v0.5.0")) << node.out() << node.err();
  EXPECT_NE(node.out().find("  ║  TCP          : /ip4/0.0.0.0/tcp/" + std::to_string(ports.tcp) + "        ║\n"),
            std::string::npos);
  ASSERT_TRUE(node.wait_for_text("\"listening on\"")) << node.out();
  ASSERT_TRUE(node.wait_for([&](const std::string&) {
    return slurp(node.data_dir() / "topology.json").find("/ws/p2p/") != std::string::npos;
  })) << node.out();
  std::string topology = slurp(node.data_dir() / "topology.json");
  EXPECT_EQ(topology.rfind("{\"capacity\":100,\"contribute\":true,\"kovra_peer_id\":\"12D3KooW", 0), 0u) << topology;
  EXPECT_NE(topology.find("/tcp/" + std::to_string(ports.tcp) + "\""), std::string::npos) << topology;
  // The QUIC listener reports itself like the others, and the topology
  // names it in its own slot.
  ASSERT_TRUE(node.wait_for([&](const std::string&) {
    return slurp(node.data_dir() / "topology.json").find("\"kovra_quic_multiaddr\":\"/ip4/") != std::string::npos;
  })) << slurp(node.data_dir() / "topology.json");
  topology = slurp(node.data_dir() / "topology.json");
  EXPECT_NE(topology.find("/udp/" + std::to_string(ports.quic) + "/quic-v1"), std::string::npos) << topology;
  // The control API answers on its port once the task runs.
  ASSERT_TRUE(node.wait_for_text("control-plane HTTP server starting")) << node.out();

  std::string first_id = banner_peer_id(node.out());
  EXPECT_EQ(first_id.rfind("12D3KooW", 0), 0u);
  EXPECT_EQ(node.terminate(), 0) << node.err();

  // A restart keeps the identity.
  node.start(ports.args());
  ASSERT_TRUE(node.wait_for_text("Kovra Daemon  v0.5.0")) << node.out() << node.err();
  EXPECT_EQ(banner_peer_id(node.out()), first_id);
  EXPECT_EQ(node.terminate(), 0);
}

TEST_F(NodeStartup, FailuresEndTheStartWithTheirError) {
  struct Case {
    const char* name;
    std::function<std::vector<std::string>(NodeProcess&, NodePorts&)> prepare;
    std::string err_prefix;
  };
  int held = -1;
  std::vector<Case> cases = {
      {"tcp port in use",
       [&held](NodeProcess&, NodePorts& p) {
         held = hold_port(p.tcp, SOCK_STREAM);
         return p.args();
       },
       "Error: failed to listen on /ip4/0.0.0.0/tcp/"},
      {"quic port in use",
       [&held](NodeProcess&, NodePorts& p) {
         held = hold_port(p.quic, SOCK_DGRAM);
         return p.args();
       },
       "Error: failed to listen on /ip4/0.0.0.0/udp/"},
      {"quic port is the webrtc port",
       [](NodeProcess&, NodePorts& p) {
         auto args = p.args();
         args.push_back("--webrtc-port");
         args.push_back(std::to_string(p.quic));
         return args;
       },
       "Error: failed to listen on /ip4/0.0.0.0/udp/"},
      {"identity is a directory",
       [](NodeProcess& n, NodePorts& p) {
         std::filesystem::create_directories(n.data_dir() / "identity.json");
         return p.args();
       },
       "Error: "},
      {"identity is not hex",
       [](NodeProcess& n, NodePorts& p) {
         std::filesystem::create_directories(n.data_dir());
         std::ofstream(n.data_dir() / "identity.json") << R"({"secret_key_hex":"zz"})";
         return p.args();
       },
       "Error: "},
      {"data directory not creatable",
       [](NodeProcess& n, NodePorts& p) {
         std::filesystem::create_directories(n.data_dir().parent_path().parent_path());
         std::ofstream(n.data_dir().parent_path()) << "a file where the data folder's parent should be";
         return p.args();
       },
       "Error: failed to create data directory "},
  };
  int i = 0;
  for (Case& c : cases) {
    NodeProcess node(root_ / std::to_string(i++));
    NodePorts ports = NodePorts::pick();
    node.start(c.prepare(node, ports));
    EXPECT_EQ(node.wait_exit(), 1) << c.name << "\n" << node.err();
    EXPECT_EQ(node.err().rfind(c.err_prefix, 0), 0u) << c.name << "\n" << node.err();
    EXPECT_EQ(node.out().find("Kovra Daemon"), std::string::npos) << c.name;  // no banner
    if (held >= 0) {
      close(held);
      held = -1;
    }
  }
  // The identity file that could not be read was left as it was.
  EXPECT_EQ(slurp(root_ / "4" / "data" / "kovra" / "identity.json"), R"({"secret_key_hex":"zz"})");
}

}  // namespace
}  // namespace kovra::daemon::testing
