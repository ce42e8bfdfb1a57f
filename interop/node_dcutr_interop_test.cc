// Hole punching between the real kovra-daemon and js-libp2p's DCUtR, in a
// lab of network namespaces with global-looking addresses. A js relay sits
// on one host, a js peer that reserved a slot there on another, and the
// node on a third host that nobody can dial (as behind a NAT). The node
// reaches the js peer through the relay; the js peer cannot dial it back
// directly, so the two punch through with DCUtR: the node dials the js
// peer's address the moment SYNC arrives, and the relayed connection gives
// way to the direct one. A second test puts our own stack on the js
// peer's host instead, so both roles of the exchange are ours.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <sstream>

#include "js_peer.h"
#include "main/testing/node_process.h"
#include "p2p/dcutr/dcutr.h"
#include "p2p/identify/identify.h"
#include "p2p/relay/circuit.pb.h"
#include "p2p/relay/framing.h"
#include "p2p/relay/protocol.h"
#include "p2p/relay/relay_client.h"
#include "p2p/testing/netns_lab.h"

namespace kovra::interop {
namespace {

using daemon::testing::NodeProcess;
using p2p::testing::NetnsLab;

constexpr std::size_t kRelayHost = 0, kPeerHost = 1, kNodeHost = 2;

std::string dump(const std::optional<json::object>& answer) {
  return answer ? json::serialize(*answer) : std::string("no answer");
}

// The address in addrs that starts with prefix, else empty.
std::string address_on(const json::value& addrs, const std::string& prefix) {
  for (const auto& a : addrs.as_array()) {
    const std::string s(a.as_string());
    if (s.rfind(prefix, 0) == 0 && s.find("/p2p-circuit") == std::string::npos) return s;
  }
  return {};
}

bool has_circuit(const json::value& addrs) {
  for (const auto& a : addrs.as_array()) {
    if (a.as_string().find("/p2p-circuit") != std::string::npos) return true;
  }
  return false;
}

bool is_circuit(const json::object& connection) {
  return text_of(connection, "remoteAddr").find("/p2p-circuit") != std::string::npos;
}

// True once the js peer listens through its relay.
bool reserved(JsPeer& peer) {
  if (has_circuit(peer.ready().at("addrs"))) return true;
  return peer
      .wait_event([](const json::object& e) { return text_of(e, "event") == "addrs" && has_circuit(e.at("addrs")); },
                  std::chrono::seconds(30))
      .has_value();
}

// The js peer's first direct connection to node_id, waited for a while.
std::optional<json::object> direct_connection(asio::io_context& io, JsPeer& peer, const std::string& node_id) {
  for (int i = 0; i < 100; ++i) {
    auto listed = peer.call({{"cmd", "connections"}, {"peer", node_id}});
    if (!listed) return std::nullopt;
    for (const auto& c : listed->at("connections").as_array()) {
      if (!is_circuit(c.as_object())) return c.as_object();
    }
    io.run_for(std::chrono::milliseconds(100));
  }
  return std::nullopt;
}

// True once the js peer holds no relayed connection to node_id.
bool relayed_gone(asio::io_context& io, JsPeer& peer, const std::string& node_id) {
  for (int i = 0; i < 100; ++i) {
    auto listed = peer.call({{"cmd", "connections"}, {"peer", node_id}});
    if (!listed) return false;
    bool relayed = false;
    for (const auto& c : listed->at("connections").as_array()) relayed = relayed || is_circuit(c.as_object());
    if (!relayed) return true;
    io.run_for(std::chrono::milliseconds(100));
  }
  return false;
}

// True when one line of out holds every one of parts.
bool line_with(const std::string& out, const std::vector<std::string>& parts) {
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    bool all = true;
    for (const auto& p : parts) all = all && line.find(p) != std::string::npos;
    if (all) return true;
  }
  return false;
}

// A fresh directory, removed with what it holds at the end of the scope.
struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/kovra-node-dcutr-XXXXXX";
    if (mkdtemp(tmpl) != nullptr) path = tmpl;
  }
  ~TempDir() {
    if (!path.empty()) std::filesystem::remove_all(path);
  }
  std::filesystem::path path;
};

// True when address is target, with or without a trailing /p2p/<id>.
bool names(const std::string& address, const std::string& target) {
  return address == target || address.rfind(target + "/p2p/", 0) == 0;
}

// A reservation on relay for swarm, made by hand: a raw hop RESERVE, as a
// peer listening through the relay would make it. The answer, or none.
std::optional<p2p::relay::pb::HopMessage> reserve(asio::io_context& io, p2p::Swarm& swarm, const p2p::Multiaddr& relay) {
  std::optional<p2p::relay::pb::HopMessage> answer;
  bool done = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto conn = co_await swarm.connect(relay);
    if (conn.ok()) {
      std::vector<std::string> hop{std::string(p2p::relay::kHopProtocol)};
      auto stream = co_await swarm.open_stream(*conn, std::move(hop));
      if (stream.ok()) {
        p2p::relay::pb::HopMessage reserve;
        reserve.set_type(p2p::relay::pb::HopMessage::RESERVE);
        if ((co_await p2p::relay::write_message(*stream->stream, reserve)).ok()) {
          answer = co_await p2p::relay::read_message<p2p::relay::pb::HopMessage>(*stream->stream);
        }
      }
    }
    done = true;
  }, asio::detached);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done && std::chrono::steady_clock::now() < until) io.run_for(std::chrono::milliseconds(10));
  return answer;
}

// Our stack as a peer listening through a relay: the relay client, DCUtR
// and identify on a swarm. Make it on the thread inside the host it
// belongs to, since its sockets are made where it runs.
struct OurPeer {
  explicit OurPeer(asio::io_context& io)
      : io(io),
        swarm(io.get_executor(), p2p::Ed25519Keypair::generate(), config()),
        relay(p2p::relay::make_relay_client(swarm)),
        dcutr(swarm),
        identify(swarm) {
    swarm.add_transport(std::move(relay.transport));
    swarm.add_behaviour(*relay.behaviour);
    swarm.add_behaviour(dcutr);
    swarm.add_behaviour(identify);
  }

  static p2p::SwarmConfig config() {
    p2p::SwarmConfig c;
    // The reservation lives as long as the connection to the relay, which
    // carries no stream once it is made.
    c.idle_timeout = std::chrono::minutes(3);
    return c;
  }

  // Listens on TCP port 4010, reserves on relay_addr and waits for the
  // relay's identify to tell where it sees us, so that a punch offers that
  // address from its first CONNECT on; empty, or what went wrong.
  std::string listen_and_reserve(const std::string& relay_addr) {
    if (!swarm.listen(p2p::Multiaddr::parse("/ip4/0.0.0.0/tcp/4010").value()).ok()) return "cannot listen";
    auto answer = reserve(io, swarm, p2p::Multiaddr::parse(relay_addr).value());
    if (!answer) return "no answer to the reservation";
    if (answer->status() != p2p::relay::pb::OK) return answer->DebugString();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!forward_observed()) {
      if (std::chrono::steady_clock::now() > until) return "the relay's identify told nothing";
      io.run_for(std::chrono::milliseconds(10));
    }
    return {};
  }

  // Tells DCUtR the addresses identify learnt others observe for us, as
  // the node does; true when there was one.
  bool forward_observed() {
    bool any = false;
    while (auto e = identify.poll()) {
      auto* r = std::get_if<p2p::identify::events::Received>(&*e);
      if (r == nullptr || !r->info.observed_addr) continue;
      dcutr.add_observed_address(*r->info.observed_addr);
      any = true;
    }
    return any;
  }

  std::string id() const { return swarm.local_peer_id().to_base58(); }

  asio::io_context& io;
  p2p::Swarm swarm;
  p2p::relay::RelayClientPair relay;
  p2p::dcutr::Dcutr dcutr;
  p2p::identify::Identify identify;
};

// Starts node inside host, with peer (reached through the relay at
// relay_addr) as its bootstrap peer.
void start_through_relay(const NetnsLab& lab, std::size_t host, NodeProcess& node, const std::string& relay_addr,
                         const std::string& peer) {
  lab.in(host, [&] {
    node.start({"--tcp-port", "4001", "--bootstrap-node", relay_addr + "/p2p-circuit/p2p/" + peer,
                "--reconnect-seconds", "2"});
    return 0;
  });
}

// The log line the node writes when its DCUtR run with peer_id succeeds.
std::string punched(const std::string& peer_id) {
  return "dcutr event: Event { remote_peer_id: " + peer_id + ", result: Ok(()) }";
}

// The lab, with the js relay running on its relay host and the node's host
// closed to inbound TCP: nothing reaches the node's listeners, while what
// it dials works.
class NodeDcutr : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kovra-node-dcutr-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    lab_.emplace(3);
    if (!lab_->ok()) GTEST_SKIP() << "cannot make network namespaces here: " << lab_->error();
    relay_ = std::make_unique<JsPeer>(
        io_, lab_->exec_argv(kRelayHost, {"node", "dcutr_peer.mjs", "relay", NetnsLab::address(kRelayHost)}));
    if (!relay_->started()) GTEST_SKIP() << "js-libp2p is not installed: run npm ci in interop/";
    relay_addr_ = address_on(relay_->ready().at("addrs"), "/ip4/" + NetnsLab::address(kRelayHost) + "/");
    ASSERT_FALSE(relay_addr_.empty()) << json::serialize(relay_->ready());
    ASSERT_TRUE(lab_->block_inbound(kNodeHost)) << lab_->error();
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::filesystem::path root_;
  // Declared before what runs inside it, so it goes last.
  std::optional<NetnsLab> lab_;
  asio::io_context io_;
  std::unique_ptr<JsPeer> relay_;
  std::string relay_addr_;
};

TEST_F(NodeDcutr, JsPeerAndNodePunchThroughToADirectConnection) {
  NetnsLab& lab = *lab_;
  asio::io_context& io = io_;
  const std::string& relay_addr = relay_addr_;

  JsPeer peer(io, lab.exec_argv(kPeerHost, {"node", "dcutr_peer.mjs", "peer", NetnsLab::address(kPeerHost), relay_addr}));
  ASSERT_TRUE(peer.started());
  ASSERT_TRUE(reserved(peer)) << "the js peer got no reservation on the relay";

  NodeProcess node(root_ / "node", {{"KOVRA_LOG", "kovra_daemon=debug"}});
  start_through_relay(lab, kNodeHost, node, relay_addr, peer.peer_id());
  ASSERT_GT(node.pid(), 0);

  // The relayed connection first: the node dialled it, so it is inbound
  // and limited at the js peer.
  auto relayed = peer.wait_event(
      [](const json::object& e) {
        return text_of(e, "event") == "connection" && text_of(e, "remoteAddr").find("/p2p-circuit") != std::string::npos;
      },
      std::chrono::seconds(60));
  ASSERT_TRUE(relayed.has_value()) << node.out() << node.err();
  const std::string node_id = text_of(*relayed, "peer");
  EXPECT_EQ(text_of(*relayed, "direction"), "inbound");

  // The node reports the punch as done for that peer...
  const std::string outcome = punched(peer.peer_id());
  ASSERT_TRUE(node.wait_for([&](const std::string& out) { return out.find(outcome) != std::string::npos; },
                            std::chrono::seconds(60)))
      << node.out() << node.err();

  // ...and the js peer holds a direct connection to the node, which the
  // node dialled (the js peer cannot reach the node's listener).
  auto direct = direct_connection(io, peer, node_id);
  ASSERT_TRUE(direct.has_value()) << node.out();
  EXPECT_EQ(text_of(*direct, "direction"), "inbound") << dump(direct);
  EXPECT_FALSE(direct->at("limited").as_bool()) << dump(direct);
  EXPECT_EQ(text_of(*direct, "remoteAddr").rfind("/ip4/" + NetnsLab::address(kNodeHost) + "/tcp/", 0), 0u)
      << dump(direct);
  // The relayed connection gives way to the direct one.
  EXPECT_TRUE(relayed_gone(io, peer, node_id));
  EXPECT_EQ(node.terminate(), 0) << node.err();
}

// Our stack where the js peer stood. The node never reserves a slot on a
// relay, and relays bring circuits only to peers holding one, so this
// side reserves by hand (a raw hop RESERVE, as a peer listening through
// the relay would) and is otherwise the library as the node runs it: the
// relay client takes the circuit the node opens, which makes this side
// the one that starts the exchange and the node the one that answers.
TEST_F(NodeDcutr, OurStackOnBothSidesPunchesThrough) {
  NetnsLab& lab = *lab_;
  asio::io_context& io = io_;
  const std::string& relay_addr = relay_addr_;
  NodeProcess node(root_ / "node", {{"KOVRA_LOG", "kovra_daemon=debug"}});

  // The test's thread works inside the peer host from here on, so that the
  // sockets our swarm opens later are made there too.
  lab.in(kPeerHost, [&] {
    OurPeer ours(io);
    p2p::Swarm& swarm = ours.swarm;
    p2p::dcutr::Dcutr& dcutr = ours.dcutr;
    ASSERT_EQ(ours.listen_and_reserve(relay_addr), "");

    const std::string us = ours.id();
    start_through_relay(lab, kNodeHost, node, relay_addr, us);
    ASSERT_GT(node.pid(), 0);

    std::optional<p2p::dcutr::Event> outcome;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!outcome && std::chrono::steady_clock::now() < until) {
      io.run_for(std::chrono::milliseconds(10));
      outcome = dcutr.poll();
    }
    ASSERT_TRUE(outcome.has_value()) << node.out() << node.err();
    EXPECT_FALSE(outcome->error.has_value()) << *outcome->error << node.out();
    const p2p::PeerId node_id = outcome->remote_peer_id;

    // The node answered and reports the same outcome for us.
    const std::string logged = punched(us);
    ASSERT_TRUE(node.wait_for([&](const std::string& out) { return out.find(logged) != std::string::npos; },
                              std::chrono::seconds(30)))
        << node.out();
    // The direct connection is one the node dialled (nobody can dial it),
    // and the relayed one is gone.
    bool settled = false;
    const auto settle_until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!settled && std::chrono::steady_clock::now() < settle_until) {
      io.run_for(std::chrono::milliseconds(10));
      bool direct = false, relayed = false;
      for (const auto& c : swarm.connections()) {
        if (c.peer != node_id) continue;
        if (c.endpoint.is_relayed()) relayed = true;
        else if (!c.endpoint.dialer) direct = true;
      }
      settled = direct && !relayed;
    }
    EXPECT_TRUE(settled);
    EXPECT_EQ(node.terminate(), 0) << node.err();
  });
}

// Both ends behind NATs of their own that forward nothing: masquerading,
// which keeps source ports where it can, and conntrack letting in only what
// answers a packet that went out; the js relay sits on the global side.
// The two dials of a punch meet only because each leaves from the port its
// side offered (our TCP dials leave from the listen port): each NAT lets
// the other side's SYN in once its own side's SYN to that very address and
// port went out, and the SYNs cross as one TCP connection (a simultaneous
// open), where the side that started the exchange takes the listener's
// part.
//
// The node itself cannot punch with js-libp2p (3.5.2) this way: the node
// answers the exchange and dials as the client, and js-libp2p's DCUtR asks
// for the listener's part (initiator: false) on its dial, but its dial
// queue drops that option, so both ends of the one connection run Noise as
// initiators and the handshake fails ("handshake stage 1 validation fail:
// message is not long enough" on the js side) although the SYNs did cross
// both NATs. Our stack therefore stands on the far side of the node, and
// js-libp2p meets our stack with the roles the other way round.
class NodeDcutrThroughNats : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.path.empty());
    lab_.emplace(1);
    if (!lab_->ok()) GTEST_SKIP() << "cannot make network namespaces here: " << lab_->error();
    ours_ = lab_->add_host_behind_nat(NetnsLab::Nat::kNoForwarding);
    other_ = lab_->add_host_behind_nat(NetnsLab::Nat::kNoForwarding);
    if (!lab_->ok()) GTEST_SKIP() << "cannot put hosts behind NATs here: " << lab_->error();
    relay_ = std::make_unique<JsPeer>(
        io_, lab_->exec_argv(kRelayHost, {"node", "dcutr_peer.mjs", "relay", NetnsLab::address(kRelayHost)}));
    if (!relay_->started()) GTEST_SKIP() << "js-libp2p is not installed: run npm ci in interop/";
    relay_addr_ = address_on(relay_->ready().at("addrs"), "/ip4/" + NetnsLab::address(kRelayHost) + "/");
    ASSERT_FALSE(relay_addr_.empty()) << json::serialize(relay_->ready());
  }

  // Runs io until our DCUtR reports an outcome (or a minute passes).
  std::optional<p2p::dcutr::Event> punch_outcome(OurPeer& ours) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      io_.run_for(std::chrono::milliseconds(10));
      ours.forward_observed();
      if (auto outcome = ours.dcutr.poll()) return outcome;
    }
    return std::nullopt;
  }

  // Our swarm's direct connection to peer once the relayed one is gone.
  std::optional<p2p::ConnectionInfo> settled_direct(p2p::Swarm& swarm, const p2p::PeerId& peer) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      io_.run_for(std::chrono::milliseconds(10));
      std::optional<p2p::ConnectionInfo> direct;
      bool relayed = false;
      for (const auto& c : swarm.connections()) {
        if (c.peer != peer) continue;
        if (c.endpoint.is_relayed()) relayed = true;
        else direct = c;
      }
      if (direct && !relayed) return direct;
    }
    return std::nullopt;
  }

  TempDir root_;
  // Declared before what runs inside it, so it goes last.
  std::optional<NetnsLab> lab_;
  std::size_t ours_ = 0, other_ = 0;
  asio::io_context io_;
  std::unique_ptr<JsPeer> relay_;
  std::string relay_addr_;
};

// Our stack, as a peer reserving on the relay, and the node
// behind its own NAT, which reaches it through the relay.
TEST_F(NodeDcutrThroughNats, NodeAndOurStackPunchThroughOverTcp) {
  NetnsLab& lab = *lab_;
  const std::string ours_public = lab.public_address(ours_);
  const std::string node_public = lab.public_address(other_);
  NodeProcess node(root_.path / "node", {{"KOVRA_LOG", "kovra_daemon=debug"}});
  lab.in(ours_, [&] {
    OurPeer ours(io_);
    ASSERT_EQ(ours.listen_and_reserve(relay_addr_), "");
    const std::string us = ours.id();
    start_through_relay(lab, other_, node, relay_addr_, us);
    ASSERT_GT(node.pid(), 0);
    auto outcome = punch_outcome(ours);
    ASSERT_TRUE(outcome.has_value()) << node.out() << node.err();
    ASSERT_FALSE(outcome->error.has_value()) << *outcome->error << node.out();
    const p2p::PeerId node_id = outcome->remote_peer_id;
    ASSERT_TRUE(node.wait_for([&](const std::string& out) { return out.find(punched(us)) != std::string::npos; },
                              std::chrono::seconds(30)))
        << node.out();

    // The direct connection runs between the two routers' public
    // addresses, on both sides' listen ports, over TCP: we reached the
    // node's router at the port the node offered, and the node reached
    // ours at the port we offered.
    auto direct = settled_direct(ours.swarm, node_id);
    ASSERT_TRUE(direct.has_value()) << node.out();
    EXPECT_EQ(direct->endpoint.remote_address().to_string(), "/ip4/" + node_public + "/tcp/4001");
    EXPECT_TRUE(line_with(node.out(), {"peer connected", us,
                                       "Dialer { address: \\\"/ip4/" + ours_public + "/tcp/4010\\\" }"}))
        << node.out();
    EXPECT_EQ(node.terminate(), 0) << node.err();
  });
}

// A js-libp2p peer behind the other NAT reaches our stack through the
// relay, so our stack starts the exchange and the js peer dials as the
// client, the part js-libp2p plays correctly.
TEST_F(NodeDcutrThroughNats, JsPeerAndOurStackPunchThroughOverTcp) {
  NetnsLab& lab = *lab_;
  const std::string ours_public = lab.public_address(ours_);
  const std::string js_public = lab.public_address(other_);
  JsPeer peer(io_, lab.exec_argv(other_, {"node", "dcutr_peer.mjs", "nat-peer", js_public, relay_addr_}));
  ASSERT_TRUE(peer.started());
  lab.in(ours_, [&] {
    OurPeer ours(io_);
    ASSERT_EQ(ours.listen_and_reserve(relay_addr_), "");
    const std::string us = ours.id();
    // The call runs io, so our side of the exchange may begin meanwhile.
    auto dialled = peer.call({{"cmd", "dial"}, {"addr", relay_addr_ + "/p2p-circuit/p2p/" + us}});
    ASSERT_TRUE(dialled.has_value() && dialled->at("ok").as_bool()) << dump(dialled);
    auto outcome = punch_outcome(ours);
    ASSERT_TRUE(outcome.has_value());
    ASSERT_FALSE(outcome->error.has_value()) << *outcome->error;
    auto direct = settled_direct(ours.swarm, outcome->remote_peer_id);
    ASSERT_TRUE(direct.has_value());
    EXPECT_EQ(direct->endpoint.remote_address().to_string(), "/ip4/" + js_public + "/tcp/4010");
    auto seen = direct_connection(io_, peer, us);
    ASSERT_TRUE(seen.has_value());
    EXPECT_TRUE(names(text_of(*seen, "remoteAddr"), "/ip4/" + ours_public + "/tcp/4010")) << dump(seen);
  });
}

}  // namespace
}  // namespace kovra::interop
