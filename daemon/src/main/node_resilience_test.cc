// The real node against input and conditions a hostile peer or a starved
// machine brings: addresses it cannot dial, from every place it takes
// addresses from, a listener that runs out of descriptors, and a flood of
// work requests that would have it publish each one.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <fstream>
#include <sstream>

#include "codec/json/reader.h"
#include "codec/json/value.h"
#include "codec/json/value_reader.h"
#include "inference/work_validation.h"
#include "main/testing/gossip_peer.h"
#include "main/testing/node_http.h"
#include "main/testing/node_process.h"
#include "p2p/core/keys.h"
#include "p2p/core/peer_id.h"

namespace kovra::daemon::testing {
namespace node_resilience_test {

std::size_t occurrences_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

std::string fresh_peer_id() {
  return p2p::PeerId::from_public_key(p2p::Ed25519Keypair::generate().public_key()).to_base58();
}

class NodeResilience : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kovra-node-resilience-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::filesystem::path root_;
};

// Each is the only address of its peer and names a transport the node does
// not dial (or no transport at all).
std::vector<std::string> undialable_addresses() {
  return {
      "/ip4/127.0.0.1/udp/9090/webrtc-direct/p2p/" + fresh_peer_id(),
      "/ip4/127.0.0.1/udp/9/p2p/" + fresh_peer_id(),
      "/dns4/localhost/udp/4001/quic-v1/p2p/" + fresh_peer_id(),
      "/ip4/127.0.0.1/tcp/1/p2p/" + fresh_peer_id() + "/p2p-circuit/p2p/" + fresh_peer_id(),
  };
}

TEST_F(NodeResilience, UndialableAddressesEndInADialErrorFromEveryEntry) {
  const std::vector<std::string> addrs = undialable_addresses();
  std::string joined;
  for (const auto& a : addrs) joined += (joined.empty() ? "" : ",") + a;

  struct Entry {
    const char* name;
    std::function<void(NodeProcess&, std::vector<std::string>&)> give;
  };
  const Entry entries[] = {
      {"--bootstrap-node",
       [&](NodeProcess&, std::vector<std::string>& args) {
         for (const auto& a : addrs) args.insert(args.end(), {"--bootstrap-node", a});
       }},
      {"KOVRA_DEFAULT_BOOTSTRAP", [&](NodeProcess& n, std::vector<std::string>&) {
         n.env()["KOVRA_DEFAULT_BOOTSTRAP"] = joined;
       }},
      {"--bootstrap-file",
       [&](NodeProcess&, std::vector<std::string>& args) {
         std::ofstream f(root_ / "bootstrap.txt");
         for (const auto& a : addrs) f << a << "\n";
         args.insert(args.end(), {"--bootstrap-file", (root_ / "bootstrap.txt").string()});
       }},
      {"known_peers.json",
       [&](NodeProcess& n, std::vector<std::string>&) {
         std::filesystem::create_directories(n.data_dir());
         std::ofstream f(n.data_dir() / "known_peers.json");
         f << "{\"peers\":[";
         for (std::size_t i = 0; i < addrs.size(); ++i) f << (i ? "," : "") << "\"" << addrs[i] << "\"";
         f << "]}";
       }},
  };
  for (const Entry& e : entries) {
    SCOPED_TRACE(e.name);
    NodeProcess node(root_ / e.name, {{"KOVRA_LOG", "debug"}});
    std::vector<std::string> args = NodePorts::pick().args();
    args.insert(args.end(), {"--reconnect-seconds", "1"});
    e.give(node, args);
    node.start(args);
    // Every address is refused when bootstrapping, then again on two
    // reconnect ticks; the node runs on and stops cleanly.
    const bool refused_everywhere = node.wait_for(
        [&](const std::string& out) {
          for (const auto& a : addrs) {
            const std::string peer = a.substr(a.rfind('/') + 1);
            if (occurrences_of(out, "\"outgoing connection error\"") < addrs.size()) return false;
            if (out.find("PeerId(\\\"" + peer + "\\\")") == std::string::npos) return false;
            if (occurrences_of(out, "\"reconnect dial skipped/failed\"") < 2 * addrs.size()) return false;
          }
          return true;
        },
        std::chrono::seconds(60));
    EXPECT_TRUE(refused_everywhere) << node.out() << node.err();
    EXPECT_TRUE(node.running()) << node.err();
    EXPECT_EQ(node.terminate(), 0) << node.err();
  }
}

std::size_t open_descriptors(pid_t pid) {
  const std::filesystem::directory_iterator fds("/proc/" + std::to_string(pid) + "/fd");
  return static_cast<std::size_t>(std::distance(std::filesystem::begin(fds), std::filesystem::end(fds)));
}

// User plus system CPU time of pid so far, in clock ticks.
long cpu_ticks(pid_t pid) {
  std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

int connect_to(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST_F(NodeResilience, ListenerOutOfDescriptorsWaitsReportsOnceAndRecovers) {
  NodeProcess node(root_ / "node");
  NodePorts ports = NodePorts::pick();
  node.start(ports.args());
  ASSERT_TRUE(node.wait_for_text("\"listening on\"")) << node.out() << node.err();
  ASSERT_TRUE(node.wait_for_text("Kovra Daemon  v")) << node.out();

  // The sanitizers of a test build check an object's type the first time
  // through a path that needs a descriptor; a connection reset by us first
  // takes the node's error paths once while it still has descriptors.
  for (int i = 0; i < 2; ++i) {
    int fd = connect_to(ports.tcp);
    ASSERT_GE(fd, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const linger reset{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(fd);
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));

  // A few descriptors to spare, then more connections than that: the rest
  // wait in the backlog, and each accept fails with EMFILE.
  const pid_t pid = node.pid();
  rlimit limit{};
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, nullptr, &limit), 0);
  const rlimit starved{open_descriptors(pid) + 4, limit.rlim_max};
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &starved, nullptr), 0);
  std::vector<int> hogs;
  for (int i = 0; i < 24; ++i) {
    int fd = connect_to(ports.tcp);
    ASSERT_GE(fd, 0);
    hogs.push_back(fd);
  }
  ASSERT_TRUE(node.wait_for_text("\"listener error\"")) << node.out();

  // While it lasts the loop sleeps between attempts instead of spinning,
  // and the episode is reported once.
  const long before = cpu_ticks(pid);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const long used = cpu_ticks(pid) - before;
  EXPECT_LT(used, sysconf(_SC_CLK_TCK) * 3 / 2) << "ticks of CPU in 3 s";
  EXPECT_EQ(occurrences_of(node.out(), "\"listener error\""), 1u) << node.out();
  EXPECT_NE(node.out().find("Too many open files"), std::string::npos);

  // Descriptors back: the listener accepts again.
  for (int fd : hogs) close(fd);
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &limit, nullptr), 0);
  GossipPeer peer(std::vector<std::string>{});
  ASSERT_TRUE(node.wait_for(
      [&](const std::string& out) {
        if (out.find(peer.peer_id().to_base58()) != std::string::npos) return true;
        peer.dial("/ip4/127.0.0.1/tcp/" + std::to_string(ports.tcp));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        return false;
      },
      std::chrono::seconds(60)))
      << node.out();
  EXPECT_TRUE(node.running());
}

// Clients forwarding packets whose ids are as large as a caller's text may
// be and escape to six bytes a byte: the dispatch's log line stops at its
// byte budget long before its line budget, the rest counted in one report.
// (Longer ids are refused before anything is logged.)
TEST_F(NodeResilience, LargeIdsInForwardedPacketsWriteBoundedLog) {
  NodeProcess node(root_ / "node");
  NodePorts ports = NodePorts::pick();
  node.start(ports.args());
  ASSERT_TRUE(node.wait_for_text("Kovra Daemon  v")) << node.out() << node.err();

  std::string id;
  for (int i = 0; i < 1024; ++i) id += "\\u0001";
  const std::string body = R"({"current_layer":0,"model_id":")" + id + R"(","packet":{"request_id":")" + id +
                           R"(","step_id":")" + id +
                           R"(","source_peer_id":"me","tensor_name":"h","shape":[1,4],"format":"fp16"}})";
  constexpr int kForwards = 80;
  const std::string queued = R"({"detail":"queued for pooled forward dispatch","ok":true})";
  ASSERT_TRUE(eventually(
      [&] { return http_request(ports.control, boost::beast::http::verb::post, "/pipeline/forward", body).first == 200; },
      std::chrono::seconds(20)));
  for (int i = 1; i < kForwards; ++i) {
    ASSERT_EQ(http_request(ports.control, boost::beast::http::verb::post, "/pipeline/forward", body).second, queued);
  }
  const std::string report = "\"similar log lines suppressed\"";
  ASSERT_TRUE(node.wait_for_text(report, std::chrono::seconds(60))) << node.err();

  const std::string logged(1024, '\x01');
  std::size_t written = 0, bytes = 0;
  uint64_t suppressed = 0;
  std::istringstream out(node.out());
  for (std::string line; std::getline(out, line);) {
    const bool dispatch = line.find("\"pipeline dispatch skipped; no next-layer peers found\"") != std::string::npos;
    if (!dispatch) continue;
    json::JsonReader r(line, false);
    json::JsonValue v;
    ASSERT_TRUE(json::read_json_value(r, v) && r.finish()) << line.substr(0, 200);
    const json::JsonValue* fields = v.find("fields");
    ASSERT_NE(fields, nullptr);
    if (line.find(report) != std::string::npos) {
      suppressed += fields->find("suppressed")->as_u64();
      continue;
    }
    ++written;
    bytes += line.size() + 1;
    for (const char* key : {"request_id", "step_id", "model_id"}) {
      ASSERT_NE(fields->find(key), nullptr) << key;
      EXPECT_EQ(fields->find(key)->as_string(), logged) << key;
    }
  }
  EXPECT_LE(bytes, std::size_t{1} << 20);
  EXPECT_GE(written, 10u);
  EXPECT_LT(written, static_cast<std::size_t>(kForwards)) << "the byte budget, not the 500 lines, stops them";
  EXPECT_EQ(written + suppressed, static_cast<uint64_t>(kForwards));
  EXPECT_TRUE(node.running());
}

// Two peer ids on one address (127.0.0.2) send 600 valid work requests
// with 16 KB prompts as fast as they can on one connection each; a peer on
// 127.0.0.1 follows "kovra-work" and sends a work request of its own now
// and then. The node publishes only what the flood's rates allow (10 per
// peer and 40 for the address at once, then 2 a second per peer and 10
// for the address), refuses the rest at once, and serves the honest
// peer's every request, which it then receives through the mesh.
TEST_F(NodeResilience, AWorkRequestFloodIsPublishedOnlyAtItsSourcesRate) {
  const std::string kWork = "kovra-work";
  NodeProcess node(root_ / "n");
  const NodePorts ports = NodePorts::pick();
  node.start(ports.args());
  ASSERT_TRUE(node.wait_for_text("Kovra Daemon  v")) << node.out() << node.err();
  std::string id;
  ASSERT_TRUE(node.wait_for([&](const std::string&) {
    id = json_string_field(slurp(node.data_dir() / "topology.json"), "kovra_peer_id");
    return !id.empty();
  }));
  const p2p::PeerId node_peer = p2p::PeerId::parse(id).value();
  const std::string address = "/ip4/127.0.0.1/tcp/" + std::to_string(ports.tcp) + "/p2p/" + id;

  GossipPeer honest({kWork});
  ASSERT_TRUE(honest.dial(address));
  ASSERT_TRUE(eventually([&] { return honest.meshed_with(node_peer, kWork); }, std::chrono::seconds(20)));
  std::vector<std::unique_ptr<GossipPeer>> flood;
  for (int i = 0; i < 2; ++i) {
    flood.push_back(std::make_unique<GossipPeer>(std::vector<std::string>{}));
    ASSERT_TRUE(flood.back()->listen("/ip4/127.0.0.2/tcp/0"));
    ASSERT_TRUE(flood.back()->dial(address));
  }
  ASSERT_TRUE(node.wait_for([&](const std::string& out) {
    return occurrences_of(out, "\"peer connected\"") >= 3;
  })) << node.out();

  const std::string prompt(inference::kMaxPromptContextBytes, 'p');
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::pair<GossipPeer*, p2p::request_response::RequestId>> sent;
  for (int i = 0; i < 300; ++i) {
    for (auto& f : flood) {
      sent.emplace_back(f.get(), f->send_control(node_peer, {"flood-" + std::to_string(sent.size()), prompt, 4,
                                                             std::nullopt}));
    }
  }
  // The honest peer's requests go out while the flood is under way.
  std::vector<p2p::request_response::RequestId> mine;
  for (int i = 0; i < 5; ++i) {
    mine.push_back(honest.send_control(node_peer, {"honest-" + std::to_string(i), "draft this", 4, std::nullopt}));
    for (std::size_t k = 0; k < mine.size(); ++k) {
      std::optional<std::string> got;
      ASSERT_TRUE(eventually([&] { return (got = honest.control_answer(mine[k])).has_value(); },
                             std::chrono::seconds(20)));
      EXPECT_EQ(*got, "published kovra-work") << k;
    }
  }
  std::size_t published = 0, refused = 0;
  ASSERT_TRUE(eventually(
      [&] {
        published = refused = 0;
        for (const auto& [peer, rid] : sent) {
          const auto got = peer->control_answer(rid);
          if (!got) return false;
          (*got == "published kovra-work" ? published : refused) += 1;
        }
        return true;
      },
      std::chrono::seconds(60)));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // The address's bucket is the tighter of the two here: 40 at once, then
  // ten a second.
  EXPECT_LE(static_cast<double>(published), 40 + 10 * seconds + 1) << seconds << " s";
  EXPECT_GE(published, 10u);
  EXPECT_EQ(published + refused, sent.size());

  // The honest requests came back through the mesh, published by the node.
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(eventually(
        [&] {
          for (const auto& m : honest.received(kWork)) {
            const std::string data(m.data.begin(), m.data.end());
            if (m.source == node_peer && data.find("\"honest-" + std::to_string(i) + "\"") != std::string::npos) {
              return true;
            }
          }
          return false;
        },
        std::chrono::seconds(20)))
        << i;
  }
  EXPECT_EQ(node.terminate(), 0) << node.err();
}

}  // namespace node_resilience_test
}  // namespace kovra::daemon::testing
