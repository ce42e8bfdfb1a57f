// NAT detection of the real kovra-daemon binary, in network namespaces the
// test makes (hosts with global addresses that exist only there): AutoNAT
// confirms a reachable peer and refuses one that drops inbound
// connections, with js-libp2p's AutoNAT (autonat_peer.mjs) asking the node
// and with our own on both sides; a node in relay mode then serves
// Kademlia, which a js peer's FIND_NODE shows.
#include <gtest/gtest.h>

#include "js_peer.h"
#include "main/testing/node_http.h"
#include "main/testing/node_process.h"
#include "p2p/testing/netns_lab.h"

namespace kovra::interop {
namespace {

using daemon::testing::json_string_field;
using daemon::testing::NodeProcess;
using daemon::testing::slurp;
using p2p::testing::NetnsLab;
using namespace std::chrono_literals;

constexpr const char* kKad = "/ipfs/kad/1.0.0";

bool ok(const std::optional<json::object>& answer) {
  return answer && answer->at("ok").is_bool() && answer->at("ok").as_bool();
}

std::string dump(const std::optional<json::object>& answer) {
  return answer ? json::serialize(*answer) : std::string("no answer");
}

std::string tcp_addr(std::size_t host) { return "/ip4/" + NetnsLab::address(host) + "/tcp/4001"; }

// The "AutoNAT status changed" log lines of node so far.
std::vector<std::string> status_lines(const NodeProcess& node) {
  std::vector<std::string> out;
  std::istringstream lines(node.out());
  for (std::string line; std::getline(lines, line);) {
    if (line.find("\"AutoNAT status changed\"") != std::string::npos) out.push_back(line);
  }
  return out;
}

class NodeAutonat : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kovra-node-autonat-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // Starts node inside host of lab with the default ports (each namespace
  // has its own) and returns its peer id, empty when it did not start.
  std::string start(NodeProcess& node, const NetnsLab& lab, std::size_t host, std::vector<std::string> args) {
    node.set_netns(lab.name(host));
    node.start(std::move(args));
    std::string id;
    node.wait_for([&](const std::string& out) {
      id = json_string_field(slurp(node.data_dir() / "topology.json"), "kovra_peer_id");
      return !id.empty() && out.find(tcp_addr(host)) != std::string::npos;
    });
    return id;
  }

  std::filesystem::path root_;
};

#define MAKE_LAB(lab, n)                                                                           \
  NetnsLab lab(n);                                                                                 \
  if (!lab.ok()) GTEST_SKIP() << "cannot make network namespaces (needs root and iproute2): " << lab.error()

// Whether js's AutoNAT holds address verified.
bool js_verified(JsPeer& js, const std::string& address) {
  auto v = js.call({{"cmd", "verified"}});
  if (!ok(v)) return false;
  for (const auto& a : v->at("addrs").as_array()) {
    if (a.at("addr").as_string() == address && a.at("verified").as_bool()) return true;
  }
  return false;
}

// A reachable node in relay mode with two peers: js, whose own AutoNAT
// the node confirms as a server, and a second node, which confirms the
// first one's address. (js's AutoNAT v1 server does not dial back on a
// fresh connection: it finds the connection the request came on, judges
// by its remote address and then closes it, so it never answers; the
// node's probe of js ends without an answer and it asks the next peer.)
// Once confirmed, the relay node answers Kademlia requests and lists the
// protocol in identify.
TEST_F(NodeAutonat, ReachableNodesAreConfirmedAndARelayNodeThenServesKademlia) {
  MAKE_LAB(lab, 3);
  NodeProcess relay(root_ / "relay"), helper(root_ / "helper");
  const std::string id = start(relay, lab, 0, {"--relay-mode"});
  ASSERT_FALSE(id.empty()) << relay.out() << relay.err();
  const std::string relay_addr = tcp_addr(0) + "/p2p/" + id;

  asio::io_context io;
  JsPeer js(io, lab.exec_argv(1, {"node", "--no-warnings", "autonat_peer.mjs"}));
  if (!js.started()) GTEST_SKIP() << "js-libp2p is not installed: run npm ci in interop/";
  auto dialled = js.call({{"cmd", "dial"}, {"addr", relay_addr}});
  ASSERT_TRUE(ok(dialled)) << dump(dialled) << relay.out();
  // Before any confirmation Kademlia is a client and refuses the stream.
  auto early = js.call({{"cmd", "find_node"}, {"peer", id}, {"key", js.peer_id()}});
  ASSERT_TRUE(early.has_value());
  EXPECT_FALSE(ok(early)) << dump(early);

  // js's AutoNAT asked the node, which dialled js back and said so.
  bool verified = false;
  for (int i = 0; i < 300 && !verified; ++i) {
    verified = js_verified(js, tcp_addr(1));
    if (!verified) io.run_for(100ms);
  }
  EXPECT_TRUE(verified) << relay.out();

  ASSERT_FALSE(start(helper, lab, 2, {"--bootstrap-node", relay_addr}).empty()) << helper.out() << helper.err();
  // The first probe runs 15 s after start.
  ASSERT_TRUE(relay.wait_for([](const std::string& o) { return o.find("\"AutoNAT status changed\"") != std::string::npos; },
                             120s))
      << relay.out();
  std::vector<std::string> lines = status_lines(relay);
  ASSERT_EQ(lines.size(), 1u) << relay.out();
  EXPECT_NE(lines[0].find(R"("old":"Unknown")"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("\"new\":\"Public(" + tcp_addr(0) + ")\""), std::string::npos) << lines[0];

  // Kademlia now answers, and a new identify lists it.
  std::optional<json::object> found;
  ASSERT_TRUE(relay.wait_for([&](const std::string&) {
    found = js.call({{"cmd", "find_node"}, {"peer", id}, {"key", js.peer_id()}});
    return ok(found);
  }, 30s)) << dump(found) << relay.out();
  EXPECT_EQ(found->at("type").to_number<int>(), 4) << dump(found);  // FIND_NODE
  auto again = js.call({{"cmd", "redial"}, {"addr", relay_addr}});
  ASSERT_TRUE(ok(again)) << dump(again);
  bool listed = false;
  for (int i = 0; i < 100 && !listed; ++i) {
    auto p = js.call({{"cmd", "protocols"}, {"peer", id}});
    ASSERT_TRUE(ok(p)) << dump(p);
    for (const auto& proto : p->at("protocols").as_array()) listed = listed || proto.as_string() == kKad;
    if (!listed) io.run_for(100ms);
  }
  EXPECT_TRUE(listed);
  (void)js.call({{"cmd", "exit"}}, 5s);
  EXPECT_EQ(relay.terminate(), 0) << relay.err();
  EXPECT_EQ(helper.terminate(), 0) << helper.err();
}

// js on a host that drops inbound connections asks the node to dial it
// back; the dial fails and js hears so, leaving its address unverified.
// (js serves no probes here, so the node's own probe cannot make js close
// the connection that js's request waits on.)
TEST_F(NodeAutonat, TheNodeRefusesAnUnreachableJsPeer) {
  MAKE_LAB(lab, 2);
  NodeProcess node(root_ / "node");
  const std::string id = start(node, lab, 0, {});
  ASSERT_FALSE(id.empty()) << node.out() << node.err();
  ASSERT_TRUE(lab.block_inbound(1)) << lab.error();
  asio::io_context io;
  JsPeer js(io, lab.exec_argv(1, {"node", "--no-warnings", "autonat_peer.mjs", "client-only"}));
  if (!js.started()) GTEST_SKIP() << "js-libp2p is not installed: run npm ci in interop/";
  auto dialled = js.call({{"cmd", "dial"}, {"addr", tcp_addr(0) + "/p2p/" + id}});
  ASSERT_TRUE(ok(dialled)) << dump(dialled) << node.out();

  // The node's dial-back gives up after 20 s and answers E_DIAL_ERROR.
  bool failed = false;
  for (int i = 0; i < 600 && !failed; ++i) {
    auto r = js.call({{"cmd", "autonat_results"}});
    ASSERT_TRUE(ok(r)) << dump(r);
    for (const auto& e : r->at("results").as_array()) {
      if (e.at("addr").as_string() == tcp_addr(1)) {
        failed = e.at("failure").to_number<int>() >= 1;
        EXPECT_EQ(e.at("success").to_number<int>(), 0) << dump(r);
      }
    }
    if (!failed) io.run_for(100ms);
  }
  EXPECT_TRUE(failed) << node.out();
  EXPECT_FALSE(js_verified(js, tcp_addr(1)));
  (void)js.call({{"cmd", "exit"}}, 5s);
  EXPECT_EQ(node.terminate(), 0) << node.err();
}

// Our AutoNAT on both sides: a reachable node and one behind the blocking
// host probe each other.
TEST_F(NodeAutonat, OurNodesTellEachOtherWhetherTheyAreReachable) {
  MAKE_LAB(lab, 2);
  ASSERT_TRUE(lab.block_inbound(1)) << lab.error();
  NodeProcess open(root_ / "open"), hidden(root_ / "hidden");
  const std::string open_id = start(open, lab, 0, {});
  ASSERT_FALSE(open_id.empty()) << open.out() << open.err();
  const std::string hidden_id = start(hidden, lab, 1, {"--bootstrap-node", tcp_addr(0) + "/p2p/" + open_id});
  ASSERT_FALSE(hidden_id.empty()) << hidden.out() << hidden.err();

  auto changed = [](const std::string& o) { return o.find("\"AutoNAT status changed\"") != std::string::npos; };
  ASSERT_TRUE(open.wait_for(changed, 90s)) << open.out();
  ASSERT_TRUE(hidden.wait_for(changed, 90s)) << hidden.out();
  const std::vector<std::string> o = status_lines(open), h = status_lines(hidden);
  ASSERT_EQ(o.size(), 1u) << open.out();
  ASSERT_EQ(h.size(), 1u) << hidden.out();
  EXPECT_NE(o[0].find("\"new\":\"Public(" + tcp_addr(0) + ")\""), std::string::npos) << o[0];
  EXPECT_NE(h[0].find(R"("new":"Private")"), std::string::npos) << h[0];
  EXPECT_EQ(open.terminate(), 0) << open.err();
  EXPECT_EQ(hidden.terminate(), 0) << hidden.err();
}

}  // namespace
}  // namespace kovra::interop
