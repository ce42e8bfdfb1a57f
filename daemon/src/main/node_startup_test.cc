// The node's start-up and shutdown, from the real kovra-daemon binary.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "main/testing/node_http.h"
#include "main/testing/node_process.h"

namespace kovra::daemon::testing {
namespace node_startup_test {

// Sends `request` to 127.0.0.1:port and reads until the server closes;
// empty when nothing listens.
std::string raw_request(uint16_t port, const std::string& request) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    timeval limit{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char buf[4096];
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return answer;
}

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

  // The certhash in the topology's WebRTC-direct slot, after marker;
  // empty while there is none.
  static std::string webrtc_certhash(const std::string& topology, const std::string& marker) {
    auto at = topology.find("\"kovra_webrtc_multiaddr\":\"/ip4/");
    if (at == std::string::npos) return "";
    at = topology.find(marker, at);
    if (at == std::string::npos) return "";
    at += marker.size();
    auto end = topology.find('/', at);
    return end == std::string::npos ? "" : topology.substr(at, end - at);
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
  // WebRTC-direct too, with the hash of this run's certificate.
  const std::string webrtc_slot = "/udp/" + std::to_string(ports.webrtc) + "/webrtc-direct/certhash/";
  std::string first_certhash;
  ASSERT_TRUE(node.wait_for([&](const std::string&) {
    first_certhash = webrtc_certhash(slurp(node.data_dir() / "topology.json"), webrtc_slot);
    return !first_certhash.empty();
  })) << slurp(node.data_dir() / "topology.json");
  EXPECT_EQ(first_certhash.rfind("uEi", 0), 0u) << first_certhash;
  EXPECT_NE(node.out().find("/webrtc-direct/certhash/" + first_certhash), std::string::npos)
      << "the listen-address log line names the certhash";
  // The control API answers on its port once the task runs.
  ASSERT_TRUE(node.wait_for_text("control-plane HTTP server starting")) << node.out();

  // On loopback only, a request under a foreign Host name (a page that
  // rebound its own name to 127.0.0.1) is refused; local names are served.
  const std::pair<std::string, std::string> hosts[] = {
      {"attacker.example:" + std::to_string(ports.control), "HTTP/1.1 403 Forbidden"},
      {"127.0.0.1:" + std::to_string(ports.control), "HTTP/1.1 200 OK"},
      {"localhost", "HTTP/1.1 200 OK"},
  };
  for (const auto& [host, status_line] : hosts) {
    std::string answer;
    node.wait_for([&](const std::string&) {
      answer = raw_request(ports.control, "GET /node/status HTTP/1.1\r\nHost: " + host +
                                              "\r\nConnection: close\r\n\r\n");
      return !answer.empty();
    });
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), status_line) << host << "\n" << answer;
  }

  std::string first_id = banner_peer_id(node.out());
  EXPECT_EQ(first_id.rfind("12D3KooW", 0), 0u);
  const std::string created = "\"message\":\"created a new node identity\",\"path\":\"" +
                              (node.data_dir() / "identity.json").string() + "\"";
  EXPECT_NE(node.out().find(created), std::string::npos) << node.out();
  EXPECT_EQ(node.terminate(), 0) << node.err();

  // The temporary file of a write that a crash interrupted is removed at
  // the next start; other files stay.
  const auto leftover = node.data_dir() / ".ledger.snapshot.json.tmp-99999-0";
  std::ofstream(leftover) << std::string(4096, '{');
  std::filesystem::last_write_time(leftover, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  // A restart keeps the identity, and says nothing of one.
  node.start(ports.args());
  ASSERT_TRUE(node.wait_for_text("Kovra Daemon  v0.5.0")) << node.out() << node.err();
  EXPECT_FALSE(std::filesystem::exists(leftover));
  EXPECT_NE(node.out().find("\"removed a stale temporary file\",\"path\":\"" + leftover.string() + "\""),
            std::string::npos)
      << node.out();
  EXPECT_TRUE(std::filesystem::exists(node.data_dir() / "identity.json"));
  EXPECT_EQ(banner_peer_id(node.out()), first_id);
  EXPECT_EQ(node.out().find("created a new node identity"), std::string::npos);
  // The same peer id, but a new certificate and so a new certhash.
  std::string second_certhash;
  ASSERT_TRUE(node.wait_for([&](const std::string&) {
    second_certhash = webrtc_certhash(slurp(node.data_dir() / "topology.json"), webrtc_slot);
    return !second_certhash.empty() && second_certhash != first_certhash;
  })) << slurp(node.data_dir() / "topology.json");
  EXPECT_NE(node.out().find("/webrtc-direct/certhash/" + second_certhash), std::string::npos) << node.out();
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

// Reputation is written behind its updates, at most once per 5 s; an
// update that Ctrl-C catches inside that gap is still in the file after
// the node has ended.
TEST_F(NodeStartup, ReputationNotYetWrittenIsSavedAtCtrlC) {
  NodeProcess node(root_ / "reputation");
  NodePorts ports = NodePorts::pick();
  node.start(ports.args());
  using boost::beast::http::verb;
  ASSERT_TRUE(eventually([&] { return http_request(ports.control, verb::get, "/wallet/address").first == 200; },
                         std::chrono::seconds(20)))
      << node.out() << node.err();
  // A blank work id books a failure for the scout named.
  for (const char* scout : {"scout-early", "scout-late"}) {
    const std::string body = std::string(R"({"work_id":"","scout_id":")") + scout + R"(","draft_text":""})";
    EXPECT_EQ(http_request(ports.control, verb::post, "/submit-draft", body).second,
              R"({"detail":"work_id and scout_id are required","ok":false})");
  }
  ::kill(node.pid(), SIGINT);
  EXPECT_EQ(node.wait_exit(), 0) << node.err();
  const std::string file = slurp(node.data_dir() / "node_reputation.json");
  EXPECT_NE(file.find("\"scout-early\""), std::string::npos) << file;
  EXPECT_NE(file.find("\"scout-late\""), std::string::npos) << file;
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
      // WebRTC-direct is opened first and holds the port, so QUIC fails.
      {"quic port is the webrtc port",
       [](NodeProcess&, NodePorts& p) {
         p.webrtc = p.quic;
         return p.args();
       },
       "Error: failed to listen on /ip4/0.0.0.0/udp/"},
      {"identity is a directory",
       [](NodeProcess& n, NodePorts& p) {
         std::filesystem::create_directories(n.data_dir() / "identity.json");
         return p.args();
       },
       "Error: "},
      {"identity is a link into an unmounted volume",
       [](NodeProcess& n, NodePorts& p) {
         std::filesystem::create_directories(n.data_dir());
         std::filesystem::create_symlink("/nonexistent-volume/identity.json", n.data_dir() / "identity.json");
         return p.args();
       },
       "Error: identity file "},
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
      {"webrtc port in use",
       [&held](NodeProcess&, NodePorts& p) {
         held = hold_port(p.webrtc, SOCK_DGRAM);
         return p.args();
       },
       "Error: failed to listen on /ip4/0.0.0.0/udp/"},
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
  // The identity file that could not be read was left as it was, and so
  // was the dangling link.
  EXPECT_EQ(slurp(root_ / "5" / "data" / "kovra" / "identity.json"), R"({"secret_key_hex":"zz"})");
  EXPECT_EQ(std::filesystem::read_symlink(root_ / "4" / "data" / "kovra" / "identity.json"),
            "/nonexistent-volume/identity.json");
}

// Two nodes started at once on one fresh data directory: one runs, the
// other stops before making anything; the wallet command waits its turn
// too. Only the running node's key is on disk.
TEST_F(NodeStartup, OneProcessAtATimePerDataDirectory) {
  const std::string shared_data = (root_ / "shared").string();
  NodeProcess a(root_ / "a", {{"XDG_DATA_HOME", shared_data}});
  NodeProcess b(root_ / "b", {{"XDG_DATA_HOME", shared_data}});
  NodePorts pa = NodePorts::pick(), pb = NodePorts::pick();
  a.start(pa.args());
  b.start(pb.args());
  const std::string in_use = "Error: data directory " + shared_data + "/kovra is in use by another kovra-daemon process\n";
  auto refused = [&](NodeProcess& n) { return !n.running() && n.err().rfind(in_use, 0) == 0; };
  // One of the two ends with the error; the other shows its banner.
  auto banner = [](NodeProcess& n) { return n.out().find("Kovra Daemon  v0.5.0") != std::string::npos; };
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool settled = false;
  while (!settled && std::chrono::steady_clock::now() < until) {
    settled = (refused(a) && banner(b)) || (refused(b) && banner(a));
    if (!settled) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(settled) << a.out() << a.err() << b.out() << b.err();
  NodeProcess* runner = refused(a) ? &b : &a;
  EXPECT_EQ((runner == &a ? b : a).wait_exit(), 1);
  ASSERT_TRUE(runner->wait_for_text("Kovra Daemon  v0.5.0")) << runner->out() << runner->err();
  const std::string running_id = banner_peer_id(runner->out());

  // Showing the running node's address only reads: it runs beside it.
  NodeProcess wallet(root_ / "w", {{"XDG_DATA_HOME", shared_data}});
  wallet.start({"wallet", "show"});
  EXPECT_EQ(wallet.wait_exit(), 0);
  EXPECT_EQ(wallet.err(), "");
  EXPECT_EQ(wallet.out().rfind("wallet_address=", 0), 0u) << wallet.out();
  EXPECT_EQ(wallet.out().size(), std::string("wallet_address=\n").size() + 64) << wallet.out();
  NodeProcess importer(root_ / "i", {{"XDG_DATA_HOME", shared_data}, {"KOVRA_WALLET_PASSWORD", "pw"}});
  importer.start({"wallet", "import", "--in", (root_ / "missing.json").string(), "--force"});
  EXPECT_EQ(importer.wait_exit(), 1);
  EXPECT_EQ(importer.err(), in_use + "\nCaused by:\n    Resource temporarily unavailable (os error 11)\n");
  EXPECT_EQ(importer.out(), "");

  EXPECT_EQ(runner->terminate(), 0) << runner->err();
  // The lock goes with its process: the next start runs, on the same key.
  NodeProcess again(root_ / "c", {{"XDG_DATA_HOME", shared_data}});
  again.start(NodePorts::pick().args());
  ASSERT_TRUE(again.wait_for_text("Kovra Daemon  v0.5.0")) << again.out() << again.err();
  EXPECT_EQ(banner_peer_id(again.out()), running_id);
  EXPECT_EQ(again.terminate(), 0);
}

}  // namespace node_startup_test
}  // namespace kovra::daemon::testing
