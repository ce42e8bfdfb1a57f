// Next-layer discovery across three real kovra-daemon processes that host
// consecutive layer ranges, and a js-libp2p peer (node_peer.mjs) that
// announces a range of its own over gossip.
#include <gtest/gtest.h>

#include "js_peer.h"
#include "main/testing/node_http.h"
#include "main/testing/node_process.h"
#include "node/test_dir.h"

namespace kovra::interop {
namespace {

using daemon::testing::eventually;
using daemon::testing::http_request;
using daemon::testing::json_string_field;
using daemon::testing::NodePorts;
using daemon::testing::NodeProcess;
using daemon::testing::slurp;

std::string text_of(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
}

std::string announcement(const std::string& peer, int layer) {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  return R"({"model_id":"default-model","layer_start":)" + std::to_string(layer) + R"(,"layer_end":)" +
         std::to_string(layer + 1) + R"(,"peer_id":")" + peer + R"(","announced_at_ms":)" + std::to_string(now) +
         R"(,"expires_at_ms":)" + std::to_string(now + 60000) + "}";
}

class NodeLayers : public node::TempDirTest {
 protected:
  // Starts node hosting layers [first, first + 1]; its peer id once its
  // topology is written, or empty. Ports are checked free when picked, but
  // another test running beside this one may bind one of them before the
  // node does; then the node starts again on others.
  std::string start(NodeProcess& node, NodePorts& ports, int first, const std::string& bootstrap) {
    std::string id;
    for (int attempt = 0; attempt < 3 && id.empty(); ++attempt) {
      if (attempt > 0) {
        if (node.err().find("Address already in use") == std::string::npos) break;
        ports = NodePorts::pick();
      }
      std::vector<std::string> args = ports.args();
      args.insert(args.end(), {"--reconnect-seconds", "1", "--layer-start", std::to_string(first), "--layer-end",
                               std::to_string(first + 1)});
      if (!bootstrap.empty()) args.insert(args.end(), {"--bootstrap-node", bootstrap});
      node.start(args);
      node.wait_for([&](const std::string&) {
        id = json_string_field(slurp(node.data_dir() / "topology.json"), "kovra_peer_id");
        return !id.empty();
      });
    }
    return id;
  }
};

// GET "/layers/next" on node at port, for the layer after current.
std::string next_hosts(uint16_t port, int current) {
  return http_request(port, boost::beast::http::verb::get, "/layers/next?current_layer=" + std::to_string(current))
      .second;
}

bool lists_only(uint16_t port, int current, const std::string& peer) {
  return next_hosts(port, current).find(R"("count":1,)") != std::string::npos &&
         next_hosts(port, current).find(R"("peers":[")" + peer + R"("])") != std::string::npos;
}

TEST_F(NodeLayers, NodesAndAJsPeerFindTheHostsOfTheNextLayerAndIgnoreAnnouncementsForOthers) {
  asio::io_context io;
  JsPeer js(io, "node_peer.mjs");
  if (!js.started()) GTEST_SKIP() << "js-libp2p is not installed: run npm ci in interop/";
  NodeProcess a(dir_ / "a", {{"KOVRA_MDNS", "off"}}), b(dir_ / "b", {{"KOVRA_MDNS", "off"}}),
      c(dir_ / "c", {{"KOVRA_MDNS", "off"}});
  NodePorts pa = NodePorts::pick(), pb = NodePorts::pick(), pc = NodePorts::pick();
  const std::string a_id = start(a, pa, 0, "");
  ASSERT_FALSE(a_id.empty()) << a.out() << a.err();
  const std::string a_addr = "/ip4/127.0.0.1/tcp/" + std::to_string(pa.tcp) + "/p2p/" + a_id;
  const std::string b_id = start(b, pb, 2, a_addr);
  const std::string c_id = start(c, pc, 4, a_addr);
  ASSERT_FALSE(b_id.empty() || c_id.empty()) << b.err() << c.err();

  // The js peer joins the first node and, once it knows the node follows
  // the announcement topic, announces layers 8-9 under the second node's
  // name, then layers 6-7 under its own: the first is not believed, since
  // only the peer that signs an announcement may name itself in it.
  auto subscribed = js.call({{"cmd", "subscribe"}, {"topic", "kovra-layer-announcements"}});
  ASSERT_TRUE(subscribed && subscribed->at("ok").as_bool());
  auto dialled = js.call({{"cmd", "dial"}, {"addr", a_addr}});
  ASSERT_TRUE(dialled && dialled->at("ok").as_bool()) << (dialled ? json::serialize(*dialled) : "") << a.out();
  ASSERT_TRUE(js.wait_event([&](const json::object& e) {
                  return text_of(e, "event") == "subscription" && text_of(e, "peer") == a_id &&
                         text_of(e, "topic") == "kovra-layer-announcements";
                }).has_value());
  const std::string js_id = js.peer_id();
  auto publish_both = [&] {
    for (const std::string& data : {announcement(b_id, 8), announcement(js_id, 6)}) {
      auto published = js.call({{"cmd", "publish"}, {"topic", "kovra-layer-announcements"}, {"data", data}});
      if (!published || !published->at("ok").as_bool()) return false;
    }
    return true;
  };
  ASSERT_TRUE(publish_both());
  // The node that heard it from js, and the one it relayed it to. On a
  // loaded machine the first node may relay before the second has joined
  // its mesh for the topic, and gossip about the message may lapse before
  // the second asks for it; so the announcements, each freshly stamped,
  // go out again every few seconds until both list the js peer. The bound
  // is for two cores under a sanitizer, far above the usual second.
  auto next_publish = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (uint16_t port : {pa.control, pb.control}) {
    ASSERT_TRUE(eventually(
        [&] {
          if (lists_only(port, 5, js_id)) return true;
          if (std::chrono::steady_clock::now() >= next_publish) {
            publish_both();
            next_publish = std::chrono::steady_clock::now() + std::chrono::seconds(5);
          }
          return false;
        },
        std::chrono::seconds(120)))
        << next_hosts(port, 5) << a.out();
    EXPECT_NE(next_hosts(port, 7).find(R"("count":0,)"), std::string::npos) << next_hosts(port, 7);
  }

  // The nodes' own announcements (every 30 s; the first may go out before
  // anyone listens) fill every directory.
  for (uint16_t port : {pa.control, pb.control, pc.control}) {
    EXPECT_TRUE(eventually([&] { return lists_only(port, 1, b_id); }, std::chrono::seconds(90)))
        << port << " " << next_hosts(port, 1);
    EXPECT_TRUE(eventually([&] { return lists_only(port, 3, c_id); }, std::chrono::seconds(90)))
        << port << " " << next_hosts(port, 3);
  }
  EXPECT_EQ(next_hosts(pa.control, 3),
            R"({"count":1,"current_layer":3,"model_id":"default-model","next_layer":4,"ok":true,"peers":[")" + c_id +
                R"("]})");
  for (auto* n : {&a, &b, &c}) EXPECT_EQ(n->terminate(), 0) << n->err();
}

}  // namespace
}  // namespace kovra::interop
