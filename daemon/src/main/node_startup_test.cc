// The node's start-up and shutdown, from the real kovra-daemon binary.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "main/testing/node_http.h"
#include "main/testing/node_process.h"

namespace kovra::daemon::testing {
namespace {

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

// The node registers itself at start, under its wallet key, and takes
// itself out on Ctrl-C; the ring is gone with the process, so the
// deregistration line is read from the log output.
TEST_F(NodeStartup, RegistersItselfAndDeregistersOnCtrlC) {
  NodeProcess node(root_ / "self", {{"KOVRA_HEARTBEAT_INTERVAL_SECONDS", "2"}});
  NodePorts ports = NodePorts::pick();
  node.start(ports.args());
  ASSERT_TRUE(node.wait_for_text("control-plane HTTP server starting")) << node.out() << node.err();
  using boost::beast::http::verb;
  std::string wallet;
  ASSERT_TRUE(eventually(
      [&] {
        auto [status, body] = http_request(ports.control, verb::get, "/wallet/address");
        const std::string marker = "\"wallet\":\"";
        if (status != 200 || body.find(marker) == std::string::npos) return false;
        wallet = body.substr(body.find(marker) + marker.size(), 64);
        return true;
      },
      std::chrono::seconds(20)));
  ASSERT_EQ(wallet.size(), 64u);
  ASSERT_TRUE(eventually(
      [&] {
        return http_request(ports.control, verb::get, "/node/logs").second.find(
                   " signed registration accepted for " + wallet + "\"") != std::string::npos;
      },
      std::chrono::seconds(20)))
      << http_request(ports.control, verb::get, "/node/logs").second;
  const std::string summary = http_request(ports.control, verb::get, "/metrics/summary").second;
  EXPECT_NE(summary.find("\"node_pubkey\":\"" + wallet + "\""), std::string::npos) << summary;
  EXPECT_NE(summary.find("\"role\":\"gateway\""), std::string::npos) << summary;
  // A heartbeat follows an interval later and keeps the entry; its uptime
  // is counted from the start.
  ASSERT_TRUE(eventually(
      [&] {
        const std::string s = http_request(ports.control, verb::get, "/metrics/summary").second;
        return s.find("\"node_pubkey\":\"" + wallet + "\"") != std::string::npos &&
               s.find("\"uptime_seconds\":0") == std::string::npos;
      },
      std::chrono::seconds(30)));

  ::kill(node.pid(), SIGINT);
  EXPECT_EQ(node.wait_exit(), 0) << node.err();
  EXPECT_NE(node.out().find("signed deregistration for " + wallet), std::string::npos) << node.out();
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
         held = socket(AF_INET, SOCK_STREAM, 0);
         sockaddr_in a{};
         a.sin_family = AF_INET;
         a.sin_port = htons(p.tcp);
         a.sin_addr.s_addr = htonl(INADDR_ANY);
         EXPECT_EQ(bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
         EXPECT_EQ(listen(held, 1), 0);
         return p.args();
       },
       "Error: failed to listen on /ip4/0.0.0.0/tcp/"},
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
  EXPECT_EQ(slurp(root_ / "2" / "data" / "kovra" / "identity.json"), R"({"secret_key_hex":"zz"})");
}

}  // namespace
}  // namespace kovra::daemon::testing
