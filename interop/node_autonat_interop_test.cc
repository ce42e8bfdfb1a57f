// NAT detection of the real kovra-daemon binary, in network namespaces the
// test makes (hosts with global addresses that exist only there): AutoNAT
// confirms a reachable peer and refuses one that drops inbound
// connections, with js-libp2p's AutoNAT (autonat_peer.mjs) asking the node
// and with our own on both sides; a node in relay mode then serves
// Kademlia, which a js peer's FIND_NODE shows. Behind a real NAT (a router
// namespace with nftables) a node learns its address from what peers
// observe and is confirmed where the router forwards. A peer that lies in
// identify and in its AutoNAT answers, under as many peer ids as it likes
// from one address, does not decide a node's reachability.
#include <gtest/gtest.h>

#include "js_peer.h"
#include "main/testing/node_http.h"
#include "main/testing/node_process.h"
#include "p2p/testing/lying_autonat_peer.h"
#include "p2p/testing/netns_lab.h"

namespace kovra::interop {
namespace {

using daemon::testing::json_string_field;
using daemon::testing::NodeProcess;
using daemon::testing::slurp;
using p2p::testing::LyingAutonatPeer;
using p2p::testing::NetnsLab;
using namespace std::chrono_literals;

constexpr const char* kKad = "/ipfs/kad/1.0.0";

bool ok(const std::optional<json::object>& answer) {
  return answer && answer->at("ok").is_bool() && answer->at("ok").as_bool();
}

std::string dump(const std::optional<json::object>& answer) {
  return answer ? json::serialize(*answer) : std::string("no answer");
}

std::string tcp_addr(const std::string& ip) { return "/ip4/" + ip + "/tcp/4001"; }
std::string tcp_addr(std::size_t host) { return tcp_addr(NetnsLab::address(host)); }

// The "AutoNAT status changed" log lines of node so far.
std::vector<std::string> status_lines(const NodeProcess& node) {
  std::vector<std::string> out;
  std::istringstream lines(node.out());
  for (std::string line; std::getline(lines, line);) {
    if (line.find("\"AutoNAT status changed\"") != std::string::npos) out.push_back(line);
  }
  return out;
}

// The address of the "Public(...)" status a status line moved to; empty
// when it moved elsewhere.
std::string new_public_address(const std::string& line) {
  const std::string prefix = "\"new\":\"Public(";
  const std::size_t at = line.find(prefix);
  if (at == std::string::npos) return {};
  const std::size_t from = at + prefix.size();
  return line.substr(from, line.find(')', from) - from);
}

// Whether address is ip with one of the transports and ports a node
// listens on (TCP 4001 and the rest): a server's dial-back reaches all
// of them at once, and whichever answers first is the one confirmed.
bool on_ip(const std::string& address, const std::string& ip) { return address.starts_with("/ip4/" + ip + "/"); }

// js's FIND_NODE to node (peer id id) is answered within a generous bound:
// its Kademlia serves.
void expect_find_node_answered(NodeProcess& node, JsPeer& js, const std::string& id) {
  std::optional<json::object> found;
  ASSERT_TRUE(node.wait_for([&](const std::string&) {
    found = js.call({{"cmd", "find_node"}, {"peer", id}, {"key", js.peer_id()}});
    return ok(found);
  }, 30s)) << dump(found) << node.out();
  EXPECT_EQ(found->at("type").to_number<int>(), 4) << dump(found);  // FIND_NODE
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
      return !id.empty() && out.find(tcp_addr(lab.host_address(host))) != std::string::npos;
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

// A reachable node in relay mode with four peers: js, whose own AutoNAT
// the node confirms as a server, and three nodes of ours on hosts of their
// own, which confirm the first one's address (a status takes servers at
// three IP addresses). (js's AutoNAT v1 server does not dial back on a
// fresh connection: it finds the connection the request came on, judges
// by its remote address and then closes it, so it never answers; the
// node's probe of js ends without an answer and it asks the next peer.)
// Once confirmed, the relay node answers Kademlia requests and lists the
// protocol in identify.
TEST_F(NodeAutonat, ReachableNodesAreConfirmedAndARelayNodeThenServesKademlia) {
  MAKE_LAB(lab, 5);
  NodeProcess relay(root_ / "relay"), helper_a(root_ / "helper_a"), helper_b(root_ / "helper_b"),
      helper_c(root_ / "helper_c");
  const std::string id = start(relay, lab, 0, {"--relay-mode"});
  ASSERT_FALSE(id.empty()) << relay.out() << relay.err();
  const std::string relay_addr = tcp_addr(0) + "/p2p/" + id;
  // The helpers are connected well before the relay's first probe, 15 s
  // after its start.
  for (auto [host, helper] : {std::pair{2, &helper_a}, std::pair{3, &helper_b}, std::pair{4, &helper_c}}) {
    ASSERT_FALSE(start(*helper, lab, host, {"--bootstrap-node", relay_addr}).empty()) << helper->out() << helper->err();
  }

  asio::io_context io;
  JsPeer js(io, lab.exec_argv(1, {"node", "--no-warnings", "autonat_peer.mjs"}));
  if (!js.started()) GTEST_SKIP() << "js-libp2p is not installed: run npm ci in interop/";
  auto dialled = js.call({{"cmd", "dial"}, {"addr", relay_addr}});
  ASSERT_TRUE(ok(dialled)) << dump(dialled) << relay.out();
  // Before any confirmation Kademlia is a client and refuses the stream.
  // Under load the helpers may start so slowly that the first probe, 15 s
  // after the relay's start, confirmed it before js got here: then there
  // is nothing to check.
  auto early = js.call({{"cmd", "find_node"}, {"peer", id}, {"key", js.peer_id()}});
  ASSERT_TRUE(early.has_value());
  if (status_lines(relay).empty()) {
    EXPECT_FALSE(ok(early)) << dump(early);
  }

  // js's AutoNAT asked the node, which dialled js back and said so.
  bool verified = false;
  for (int i = 0; i < 300 && !verified; ++i) {
    verified = js_verified(js, tcp_addr(1));
    if (!verified) io.run_for(100ms);
  }
  EXPECT_TRUE(verified) << relay.out();

  // The first probe runs 15 s after start.
  ASSERT_TRUE(relay.wait_for([](const std::string& o) { return o.find("\"AutoNAT status changed\"") != std::string::npos; },
                             120s))
      << relay.out();
  std::vector<std::string> lines = status_lines(relay);
  ASSERT_EQ(lines.size(), 1u) << relay.out();
  EXPECT_NE(lines[0].find(R"("old":"Unknown")"), std::string::npos) << lines[0];
  EXPECT_TRUE(on_ip(new_public_address(lines[0]), NetnsLab::address(0))) << lines[0];

  // Kademlia now answers, and a new identify lists it.
  ASSERT_NO_FATAL_FAILURE(expect_find_node_answered(relay, js, id));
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
  for (NodeProcess* helper : {&helper_a, &helper_b, &helper_c}) EXPECT_EQ(helper->terminate(), 0) << helper->err();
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
// host probe each other, with two more open nodes as the third servers
// of both.
TEST_F(NodeAutonat, OurNodesTellEachOtherWhetherTheyAreReachable) {
  MAKE_LAB(lab, 4);
  ASSERT_TRUE(lab.block_inbound(1)) << lab.error();
  NodeProcess open(root_ / "open"), hidden(root_ / "hidden"), helper_a(root_ / "helper_a"),
      helper_b(root_ / "helper_b");
  const std::string open_id = start(open, lab, 0, {});
  ASSERT_FALSE(open_id.empty()) << open.out() << open.err();
  std::vector<std::string> hidden_args{"--bootstrap-node", tcp_addr(0) + "/p2p/" + open_id};
  for (auto [host, helper] : {std::pair{2, &helper_a}, std::pair{3, &helper_b}}) {
    const std::string helper_id = start(*helper, lab, host, {"--bootstrap-node", tcp_addr(0) + "/p2p/" + open_id});
    ASSERT_FALSE(helper_id.empty()) << helper->out() << helper->err();
    hidden_args.insert(hidden_args.end(), {"--bootstrap-node", tcp_addr(host) + "/p2p/" + helper_id});
  }
  const std::string hidden_id = start(hidden, lab, 1, hidden_args);
  ASSERT_FALSE(hidden_id.empty()) << hidden.out() << hidden.err();

  auto changed = [](const std::string& o) { return o.find("\"AutoNAT status changed\"") != std::string::npos; };
  ASSERT_TRUE(open.wait_for(changed, 90s)) << open.out();
  // Each of the hidden node's three refusals waits out a dial-back
  // time-out, and a server whose connection idled out meanwhile is asked
  // only in the next round, 90 s later.
  ASSERT_TRUE(hidden.wait_for(changed, 240s)) << hidden.out();
  const std::vector<std::string> o = status_lines(open), h = status_lines(hidden);
  ASSERT_EQ(o.size(), 1u) << open.out();
  ASSERT_EQ(h.size(), 1u) << hidden.out();
  EXPECT_TRUE(on_ip(new_public_address(o[0]), NetnsLab::address(0))) << o[0];
  EXPECT_NE(h[0].find(R"("new":"Private")"), std::string::npos) << h[0];
  EXPECT_EQ(open.terminate(), 0) << open.err();
  EXPECT_EQ(hidden.terminate(), 0) << hidden.err();
  for (NodeProcess* helper : {&helper_a, &helper_b}) EXPECT_EQ(helper->terminate(), 0) << helper->err();
}

// Two nodes whose only addresses are private, each behind a router of its
// own, in relay mode: one behind a one-to-one NAT, one behind a router that
// forwards nothing. Both dial three open nodes of ours, which observe the
// routers' addresses and answer the probes. The first is confirmed on its
// router's address with its listen port, reports that address in
// identify, and its Kademlia then answers js's FIND_NODE, which it refused
// before; the second is told Private and keeps refusing.
TEST_F(NodeAutonat, RelayNodesBehindARealNatAreConfirmedOnlyWhereTheRouterForwards) {
  MAKE_LAB(lab, 4);
  const std::size_t nat_host = lab.add_host_behind_nat(NetnsLab::Nat::kOneToOne);
  const std::size_t closed_host = lab.add_host_behind_nat(NetnsLab::Nat::kNoForwarding);
  if (!lab.ok()) GTEST_SKIP() << "cannot make a NAT router: " << lab.error();
  NodeProcess helper_a(root_ / "a"), helper_b(root_ / "b"), helper_c(root_ / "c"), natted(root_ / "natted"),
      closed(root_ / "closed");
  const std::string a_id = start(helper_a, lab, 0, {});
  ASSERT_FALSE(a_id.empty()) << helper_a.out() << helper_a.err();
  const std::string b_id = start(helper_b, lab, 1, {});
  ASSERT_FALSE(b_id.empty()) << helper_b.out() << helper_b.err();
  const std::string c_id = start(helper_c, lab, 3, {});
  ASSERT_FALSE(c_id.empty()) << helper_c.out() << helper_c.err();

  asio::io_context io;
  JsPeer js(io, lab.exec_argv(2, {"node", "--no-warnings", "autonat_peer.mjs", "client-only"}));
  if (!js.started()) GTEST_SKIP() << "js-libp2p is not installed: run npm ci in interop/";
  const std::vector<std::string> bootstrap = {"--relay-mode",
                                              "--bootstrap-node", tcp_addr(0) + "/p2p/" + a_id,
                                              "--bootstrap-node", tcp_addr(1) + "/p2p/" + b_id,
                                              "--bootstrap-node", tcp_addr(3) + "/p2p/" + c_id};
  const std::string id = start(natted, lab, nat_host, bootstrap);
  ASSERT_FALSE(id.empty()) << natted.out() << natted.err();
  std::vector<std::string> closed_args = bootstrap;
  // js gets a connection to the closed node only by its dial.
  closed_args.insert(closed_args.end(), {"--bootstrap-node", tcp_addr(2) + "/p2p/" + js.peer_id()});
  const std::string closed_id = start(closed, lab, closed_host, closed_args);
  ASSERT_FALSE(closed_id.empty()) << closed.out() << closed.err();

  const std::string router_ip = lab.public_address(nat_host), private_ip = lab.host_address(nat_host);
  auto dialled = js.call({{"cmd", "dial"}, {"addr", tcp_addr(router_ip) + "/p2p/" + id}});
  ASSERT_TRUE(ok(dialled)) << dump(dialled) << natted.out();
  // Before any confirmation (the first probe runs 15 s after start) its
  // Kademlia is a client and refuses the stream.
  auto early = js.call({{"cmd", "find_node"}, {"peer", id}, {"key", js.peer_id()}});
  ASSERT_TRUE(early.has_value());
  EXPECT_FALSE(ok(early)) << dump(early);

  auto changed = [](const std::string& o) { return o.find("\"AutoNAT status changed\"") != std::string::npos; };
  ASSERT_TRUE(natted.wait_for(changed, 120s)) << natted.out();
  std::vector<std::string> lines = status_lines(natted);
  ASSERT_EQ(lines.size(), 1u) << natted.out();
  // Confirmed on the router's address with one of the node's listen ports.
  const std::string external = new_public_address(lines[0]);
  ASSERT_TRUE(on_ip(external, router_ip)) << lines[0];
  const std::string as_listened = "/ip4/" + private_ip + external.substr(std::string("/ip4/").size() + router_ip.size());

  ASSERT_NO_FATAL_FAILURE(expect_find_node_answered(natted, js, id));

  // A fresh identify reports the confirmed address first, beside the
  // private listen address it stands for.
  auto identified = js.call({{"cmd", "identify"}, {"peer", id}});
  ASSERT_TRUE(ok(identified)) << dump(identified);
  const auto& listen = identified->at("listenAddrs").as_array();
  ASSERT_FALSE(listen.empty()) << dump(identified);
  EXPECT_EQ(listen[0].as_string(), external) << dump(identified);
  bool private_listed = false;
  for (const auto& a : listen) private_listed = private_listed || a.as_string() == as_listened;
  EXPECT_TRUE(private_listed) << as_listened << " in " << dump(identified);

  // The closed node asked too and was refused: Private, no external
  // address reported, and its Kademlia still refuses js, which holds the
  // connection the closed node opened. Each of the three refusals waits
  // out a dial-back time-out.
  ASSERT_TRUE(closed.wait_for(changed, 180s)) << closed.out();
  lines = status_lines(closed);
  ASSERT_EQ(lines.size(), 1u) << closed.out();
  EXPECT_NE(lines[0].find(R"("new":"Private")"), std::string::npos) << lines[0];
  auto connected = js.call({{"cmd", "connected"}, {"peer", closed_id}});
  ASSERT_TRUE(ok(connected) && connected->at("connected").as_bool()) << dump(connected) << closed.out();
  auto closed_identified = js.call({{"cmd", "identify"}, {"peer", closed_id}});
  ASSERT_TRUE(ok(closed_identified)) << dump(closed_identified);
  for (const auto& a : closed_identified->at("listenAddrs").as_array()) {
    EXPECT_EQ(a.as_string().find(lab.public_address(closed_host)), std::string::npos) << dump(closed_identified);
  }
  auto refused = js.call({{"cmd", "find_node"}, {"peer", closed_id}, {"key", js.peer_id()}});
  ASSERT_TRUE(refused.has_value());
  EXPECT_FALSE(ok(refused)) << dump(refused);

  (void)js.call({{"cmd", "exit"}}, 5s);
  EXPECT_EQ(natted.terminate(), 0) << natted.err();
  EXPECT_EQ(closed.terminate(), 0) << closed.err();
  EXPECT_EQ(helper_a.terminate(), 0) << helper_a.err();
  EXPECT_EQ(helper_b.terminate(), 0) << helper_b.err();
  EXPECT_EQ(helper_c.terminate(), 0) << helper_c.err();
}

// A node in relay mode on a host that drops inbound connections dials a
// liar: two peer ids at one address, which claim in identify to see the
// node at an address of their choosing and answer its dial requests with
// OK without dialling. The node asks one of them in its first probe round,
// 15 s after start, and the other in the next, 90 s later: by then
// whatever the first answer did is in the log, and the two answers of one
// address count once. It stays Unknown (and Kademlia a client), and the
// made-up address is never asked about.
TEST_F(NodeAutonat, OneLyingPeerCannotMakeARelayNodePublic) {
  MAKE_LAB(lab, 2);
  ASSERT_TRUE(lab.block_inbound(0)) << lab.error();
  const std::string made_up = "11.77.0.250";
  LyingAutonatPeer liar_a(lab.name(1), 4001, *p2p::Multiaddr::parse(tcp_addr(made_up)));
  LyingAutonatPeer liar_b(lab.name(1), 4002, *p2p::Multiaddr::parse(tcp_addr(made_up)));
  std::vector<std::string> args{"--relay-mode"};
  for (auto [port, liar] : {std::pair{4001, &liar_a}, std::pair{4002, &liar_b}}) {
    args.insert(args.end(), {"--bootstrap-node", "/ip4/" + NetnsLab::address(1) + "/tcp/" + std::to_string(port) +
                                                     "/p2p/" + liar->peer().to_base58()});
  }
  NodeProcess relay(root_ / "relay");
  ASSERT_FALSE(start(relay, lab, 0, args).empty()) << relay.out() << relay.err();

  ASSERT_TRUE(relay.wait_for([&](const std::string&) { return liar_a.answered() >= 1 && liar_b.answered() >= 1; },
                             240s))
      << liar_a.requests() << " and " << liar_b.requests() << " requests; " << relay.out();
  EXPECT_GE(liar_a.identified() + liar_b.identified(), 2);
  EXPECT_TRUE(status_lines(relay).empty()) << relay.out();
  EXPECT_EQ(relay.out().find("Public("), std::string::npos) << relay.out();
  EXPECT_EQ(relay.terminate(), 0) << relay.err();
}

}  // namespace
}  // namespace kovra::interop
