// The real kovra-daemon binary against what a hostile peer does on
// loopback, with an honest js-libp2p peer (node_peer.mjs) alongside: raw
// sockets that never finish the WebSocket upgrade, and a peer that reports
// hundreds of listen addresses through identify.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "js_peer.h"
#include "main/testing/node_http.h"
#include "main/testing/node_process.h"

namespace kovra::interop {
namespace {

using daemon::testing::eventually;
using daemon::testing::NodePorts;
using daemon::testing::NodeProcess;

// A TCP connection to 127.0.0.1:port from source, a loopback address of
// its own (127.0.0.2 and on), so each flood has its own source IP; -1 when
// it could not connect.
int connect_from(const char* source, uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// True once the node has closed the connection (end of stream or reset).
bool closed_by_node(int fd) {
  // Whatever the other side sent first is read past.
  char buf[512];
  for (;;) {
    const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) continue;
    return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  }
}

std::size_t count_closed(const std::vector<int>& fds) {
  std::size_t n = 0;
  for (int fd : fds) n += closed_by_node(fd);
  return n;
}

class NodeHostilePeer : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kovra-node-hostile-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    for (int fd : sockets_) close(fd);
    std::filesystem::remove_all(root_);
  }

  // count connections from source to port; with half set, each sends the
  // start of an HTTP upgrade request and stops.
  std::vector<int> open_many(const char* source, uint16_t port, int count, bool half = false) {
    std::vector<int> out;
    for (int i = 0; i < count; ++i) {
      int fd = connect_from(source, port);
      EXPECT_GE(fd, 0) << source;
      if (fd < 0) break;
      if (half) {
        const std::string start = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n";
        EXPECT_EQ(send(fd, start.data(), start.size(), 0), static_cast<ssize_t>(start.size()));
      }
      out.push_back(fd);
      sockets_.push_back(fd);
    }
    return out;
  }

  std::filesystem::path root_;
  std::vector<int> sockets_;
};

TEST_F(NodeHostilePeer, StalledWebSocketUpgradesAreCappedAndTimedOut) {
  asio::io_context io;
  JsPeer js(io, "node_peer.mjs");
  if (!js.started()) GTEST_SKIP() << "js-libp2p is not installed: run npm ci in interop/";
  NodeProcess node(root_ / "node");
  const NodePorts ports = NodePorts::pick();
  node.start(ports.args());
  ASSERT_TRUE(node.wait_for_text("/ws\"")) << node.out() << node.err();
  const uint16_t ws = static_cast<uint16_t>(ports.tcp + 100);
  const std::string ws_addr = "/ip4/127.0.0.1/tcp/" + std::to_string(ws) + "/ws";

  // One source address may hold 32 handshakes open; the next ones are
  // closed as soon as they are accepted, long before the deadline.
  std::vector<int> silent = open_many("127.0.0.2", ws, 32);
  std::vector<int> half = open_many("127.0.0.3", ws, 10, true);
  std::vector<int> extra = open_many("127.0.0.2", ws, 8);
  EXPECT_TRUE(eventually([&] { return count_closed(extra) == extra.size(); }, std::chrono::seconds(8)))
      << count_closed(extra) << " of " << extra.size() << " closed";
  EXPECT_EQ(count_closed(silent), 0u);
  EXPECT_EQ(count_closed(half), 0u);

  // An honest WebSocket peer from another address is not held up.
  auto dialled = js.call({{"cmd", "dial"}, {"addr", ws_addr}});
  ASSERT_TRUE(dialled.has_value());
  EXPECT_TRUE(dialled->at("ok").as_bool()) << json::serialize(*dialled) << "\n" << node.out();

  // The upgrade deadline closes the silent and the half-sent upgrades.
  EXPECT_TRUE(eventually([&] { return count_closed(silent) == silent.size() && count_closed(half) == half.size(); },
                         std::chrono::seconds(40)))
      << count_closed(silent) << " silent and " << count_closed(half) << " half closed";

  // In all at most 256 are pending: from many addresses the surplus is
  // refused at once.
  std::vector<int> wide;
  for (int host = 10; host < 19; ++host) {
    const std::string source = "127.0.0." + std::to_string(host);
    auto some = open_many(source.c_str(), ws, 32);
    wide.insert(wide.end(), some.begin(), some.end());
  }
  EXPECT_TRUE(eventually([&] { return count_closed(wide) >= wide.size() - 256; }, std::chrono::seconds(8)))
      << count_closed(wide) << " of " << wide.size() << " closed";
  EXPECT_LE(count_closed(wide), wide.size() - 256 + 8) << "the cap is in all, not less";
  for (int fd : wide) shutdown(fd, SHUT_RDWR);

  // Once the flood lets go, a new honest peer gets in.
  JsPeer late(io, "node_peer.mjs");
  ASSERT_TRUE(late.started());
  EXPECT_TRUE(eventually(
      [&] {
        auto again = late.call({{"cmd", "dial"}, {"addr", ws_addr}});
        return again && again->at("ok").as_bool();
      },
      std::chrono::seconds(30)))
      << node.out();
  EXPECT_TRUE(node.running()) << node.err();
  EXPECT_EQ(node.terminate(), 0) << node.err();
}

TEST_F(NodeHostilePeer, HundredsOfReportedAddressesKeepOnlyAFewDialableOnes) {
  asio::io_context io;
  JsPeer js(io, "node_peer.mjs", {"--announce", "400"});
  if (!js.started()) GTEST_SKIP() << "js-libp2p is not installed: run npm ci in interop/";
  NodeProcess node(root_ / "node");

  // What the node knew before stays known.
  std::vector<std::string> before;
  for (int i = 0; i < 20; ++i) {
    before.push_back("/ip4/127.0.0.1/tcp/" + std::to_string(1000 + i) +
                     "/p2p/12D3KooWGzh9Y2fxtDHNgEjKmRwyxDSqbSqsUm1noLL6ds8Ybme" + std::string(1, 'a' + i));
  }
  {
    std::filesystem::create_directories(node.data_dir());
    std::ofstream f(node.data_dir() / "known_peers.json");
    f << "{\"peers\":[";
    for (std::size_t i = 0; i < before.size(); ++i) f << (i ? "," : "") << "\"" << before[i] << "\"";
    f << "]}";
  }
  const NodePorts ports = NodePorts::pick();
  std::vector<std::string> args = ports.args();
  args.insert(args.end(), {"--reconnect-seconds", "1"});
  node.start(args);
  ASSERT_TRUE(node.wait_for_text("\"listening on\"")) << node.out() << node.err();
  auto dialled = js.call({{"cmd", "dial"}, {"addr", "/ip4/127.0.0.1/tcp/" + std::to_string(ports.tcp)}});
  ASSERT_TRUE(dialled && dialled->at("ok").as_bool()) << node.out();
  const std::string suffix = "/p2p/" + js.peer_id();

  // The node identifies js, then writes what it keeps of js's report.
  std::vector<std::string> kept;
  std::string file;
  ASSERT_TRUE(eventually(
      [&] {
        file = daemon::testing::slurp(node.data_dir() / "known_peers.json");
        return file.find(suffix) != std::string::npos;
      },
      std::chrono::seconds(30)))
      << node.out();
  std::this_thread::sleep_for(std::chrono::seconds(2));  // a few reconnect ticks
  file = daemon::testing::slurp(node.data_dir() / "known_peers.json");
  json::array peers = json::parse(file).as_object().at("peers").as_array();
  std::vector<std::string> all;
  for (const auto& p : peers) all.push_back(std::string(p.as_string()));
  for (const auto& a : all) {
    if (a.size() > suffix.size() && a.compare(a.size() - suffix.size(), suffix.size(), suffix) == 0) kept.push_back(a);
  }
  EXPECT_EQ(kept.size(), 8u) << file;
  for (const auto& a : kept) {
    EXPECT_EQ(a.rfind("/ip4/127.0.0.1/tcp/", 0), 0u) << a << ": only addresses the node can dial";
  }
  for (const auto& b : before) EXPECT_NE(std::find(all.begin(), all.end(), b), all.end()) << b;
  // Nothing else came in: the rest are the built-in entry points.
  std::size_t builtin = 0;
  for (const auto& a : all) builtin += a.find(".invalid/") != std::string::npos;
  EXPECT_EQ(all.size(), before.size() + kept.size() + builtin) << file;
  EXPECT_TRUE(node.running()) << node.err();
  EXPECT_EQ(node.terminate(), 0) << node.err();
}

}  // namespace
}  // namespace kovra::interop
