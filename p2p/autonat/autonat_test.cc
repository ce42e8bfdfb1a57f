// Our AutoNAT on both sides, each node in a namespace of its own: the
// reachable one learns it is public, the one that drops inbound
// connections learns it is private, and nodes behind a real NAT learn
// what the router forwards from what their peers observe.
#include "p2p/autonat/autonat.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "p2p/identify/identify.h"
#include "p2p/kad/kademlia.h"
#include "p2p/testing/lying_autonat_peer.h"
#include "p2p/testing/netns_lab.h"

namespace kovra::p2p::autonat {
namespace autonat_test {

using namespace std::chrono_literals;
using p2p::testing::NetnsLab;

// A swarm with AutoNAT, identify and Kademlia (automatic mode) whose own thread
// lives in one host of the lab, so that every socket it ever makes (the
// listener, dials, dial-backs) is made there.
class Node {
 public:
  // Listens on TCP port, and with quic on UDP port (QUIC) too.
  Node(const NetnsLab& lab, std::size_t host, Config config, int port = 4001, bool quic = false)
      : work_(io_.get_executor()) {
    std::promise<void> ready;
    thread_ = std::thread([this, &lab, host, config, port, quic, &ready] {
      const int ns = open(("/var/run/netns/" + lab.name(host)).c_str(), O_RDONLY | O_CLOEXEC);
      if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) std::abort();
      close(ns);
      // Connections must outlast the probes of a test, which open streams
      // only now and then.
      SwarmConfig swarm_config;
      swarm_config.idle_timeout = 10min;
      swarm_.emplace(io_.get_executor(), Ed25519Keypair::generate(), swarm_config);
      autonat_.emplace(*swarm_, config);
      kad_.emplace(*swarm_);
      kad_->set_mode(std::nullopt);
      identify_.emplace(*swarm_);
      swarm_->add_behaviour(*autonat_);
      swarm_->add_behaviour(*kad_);
      swarm_->add_behaviour(*identify_);
      if (!swarm_->listen(*Multiaddr::parse("/ip4/0.0.0.0/tcp/" + std::to_string(port))).ok()) std::abort();
      if (quic && !swarm_->listen(*Multiaddr::parse("/ip4/0.0.0.0/udp/" + std::to_string(port) + "/quic-v1")).ok()) {
        std::abort();
      }
      asio::co_spawn(io_, drain(), asio::detached);
      ready.set_value();
      io_.run();
    });
    ready.get_future().wait();
  }
  // Runs f on the node's thread and returns its result.
  template <typename F>
  auto run(F f) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    asio::post(io_, [&task] { task(); });
    return result.get();
  }

  ~Node() {
    run([this] {
      autonat_.reset();
      kad_.reset();
      identify_.reset();
      swarm_.reset();
      work_.reset();
      io_.stop();
      return 0;
    });
    thread_.join();
  }

  PeerId peer() { return run([this] { return swarm_->local_peer_id(); }); }
  NatStatus status() { return run([this] { return autonat_->status(); }); }
  kad::Mode kad_mode() { return run([this] { return kad_->mode(); }); }
  std::vector<Multiaddr> external() { return run([this] { return swarm_->external_addresses(); }); }
  std::vector<PeerId> connected() { return run([this] { return swarm_->connected_peers(); }); }
  void dial(const std::string& address) {
    run([&] { return swarm_->dial(*Multiaddr::parse(address)).ok(); });
  }
  std::vector<events::StatusChanged> changes() {
    std::lock_guard lock(mu_);
    return changes_;
  }
  std::vector<events::InboundProbe> served() {
    std::lock_guard lock(mu_);
    return served_;
  }
  std::vector<events::OutboundProbe> probes() {
    std::lock_guard lock(mu_);
    return probes_;
  }

 private:
  asio::awaitable<void> drain() {
    while (swarm_) {
      while (swarm_->poll_event()) {
      }
      while (auto e = autonat_->poll()) {
        std::lock_guard lock(mu_);
        if (auto* c = std::get_if<events::StatusChanged>(&*e)) changes_.push_back(*c);
        if (auto* s = std::get_if<events::InboundProbe>(&*e)) served_.push_back(*s);
        if (auto* p = std::get_if<events::OutboundProbe>(&*e)) probes_.push_back(*p);
      }
      while (kad_->poll()) {
      }
      while (identify_->poll()) {
      }
      co_await swarm_->waker().wait();
    }
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::optional<Swarm> swarm_;
  std::optional<Autonat> autonat_;
  std::optional<kad::Kademlia> kad_;
  std::optional<identify::Identify> identify_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<events::StatusChanged> changes_;
  std::vector<events::InboundProbe> served_;
  std::vector<events::OutboundProbe> probes_;
};

template <typename F>
bool eventually(F done, std::chrono::seconds bound = 60s) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

std::string address_of(std::size_t host, Node& n, int port = 4001) {
  return "/ip4/" + NetnsLab::address(host) + "/tcp/" + std::to_string(port) + "/p2p/" + n.peer().to_base58();
}

// A status is taken on the word of servers of three IP groups: the open
// node has the hidden one and two helpers as servers, the hidden node has
// the open one and the helpers.
TEST(Autonat, ReachableNodeTurnsPublicAndUnreachableOnePrivate) {
  NetnsLab lab(4);
  if (!lab.ok()) GTEST_SKIP() << "cannot make network namespaces (needs root and iproute2): " << lab.error();
  ASSERT_TRUE(lab.block_inbound(1)) << lab.error();
  Config config;
  config.boot_delay = 1s;
  config.retry_interval = 2s;
  config.dial_back_timeout = 3s;
  Node open(lab, 0, config);
  Node hidden(lab, 1, config);
  Node helper_a(lab, 2, config), helper_b(lab, 3, config);

  // The hidden node can only dial out; each then asks the others.
  hidden.dial(address_of(0, open));
  for (auto [host, helper] : {std::pair{2, &helper_a}, std::pair{3, &helper_b}}) {
    hidden.dial(address_of(host, *helper));
    helper->dial(address_of(0, open));
  }

  const Multiaddr expected = *Multiaddr::parse("/ip4/" + NetnsLab::address(0) + "/tcp/4001");
  auto served_text = [](Node& n) {
    std::string out;
    for (const auto& s : n.served()) out += std::string(to_string(s.response.status)) + " " + s.response.text + "; ";
    return out;
  };
  ASSERT_TRUE(eventually([&] { return open.status().is_public(); }))
      << to_string(open.status()) << " served by the hidden node: " << served_text(hidden);
  EXPECT_EQ(open.status(), NatStatus::public_(expected));
  ASSERT_TRUE(eventually([&] { return hidden.status().kind == NatStatus::Kind::kPrivate; }))
      << to_string(hidden.status());

  ASSERT_EQ(open.changes().size(), 1u);
  EXPECT_EQ(open.changes()[0].old_status, NatStatus::unknown());
  EXPECT_EQ(open.changes()[0].new_status, NatStatus::public_(expected));
  // The confirmed address reaches the swarm, and Kademlia serves from then on;
  // the private node keeps neither.
  EXPECT_EQ(open.external(), std::vector<Multiaddr>{expected});
  EXPECT_TRUE(eventually([&] { return open.kad_mode() == kad::Mode::kServer; }));
  EXPECT_TRUE(hidden.external().empty());
  EXPECT_EQ(hidden.kad_mode(), kad::Mode::kClient);

  // What each answered as a server: the open node dialled the hidden one
  // on a fresh connection and failed; the hidden one reached the open one.
  bool refused_hidden = false;
  for (const auto& s : open.served()) {
    if (s.requester == hidden.peer()) refused_hidden = refused_hidden || s.response.status == ResponseStatus::kDialError;
  }
  EXPECT_TRUE(refused_hidden) << served_text(open);
  const auto by_hidden = hidden.served();
  auto for_open = std::find_if(by_hidden.begin(), by_hidden.end(),
                               [&](const events::InboundProbe& p) { return p.requester == open.peer(); });
  ASSERT_NE(for_open, by_hidden.end()) << served_text(hidden);
  EXPECT_EQ(for_open->response.status, ResponseStatus::kOk);
  EXPECT_EQ(for_open->response.addr, expected);
}

// One party at one address, under three peer ids, answers every probe
// truthfully with OK: the node stays Unknown however often it asks. Two
// more servers of other addresses make three groups, and the node is
// Public.
TEST(Autonat, OnePartyUnderManyPeerIdsCannotDecideReachability) {
  NetnsLab lab(4);
  if (!lab.ok()) GTEST_SKIP() << "cannot make network namespaces (needs root and iproute2): " << lab.error();
  Config config;
  config.boot_delay = 1s;
  config.retry_interval = 2s;
  config.throttle_server_period = 1s;
  config.dial_back_timeout = 3s;
  Node target(lab, 0, config);
  std::vector<std::unique_ptr<Node>> party;
  for (int port : {4001, 4002, 4003}) {
    party.push_back(std::make_unique<Node>(lab, 1, config, port));
    party.back()->dial(address_of(0, target));
  }
  auto reached_by_party = [&] {
    std::set<PeerId> by;
    for (const auto& p : target.probes()) {
      if (p.result.kind == ProbeResult::Kind::kReached) by.insert(p.server);
    }
    return by.size();
  };
  // Every one of the party's ids was asked and said OK, round after round.
  ASSERT_TRUE(eventually([&] { return reached_by_party() == party.size(); }, 90s)) << reached_by_party();
  EXPECT_EQ(target.status(), NatStatus::unknown());
  EXPECT_TRUE(target.changes().empty());
  EXPECT_EQ(target.kad_mode(), kad::Mode::kClient);

  Node other_a(lab, 2, config), other_b(lab, 3, config);
  other_a.dial(address_of(0, target));
  other_b.dial(address_of(0, target));
  ASSERT_TRUE(eventually([&] { return target.status().is_public(); }, 90s)) << to_string(target.status());
  EXPECT_EQ(target.status(), NatStatus::public_(*Multiaddr::parse("/ip4/" + NetnsLab::address(0) + "/tcp/4001")));
  EXPECT_TRUE(eventually([&] { return target.kad_mode() == kad::Mode::kServer; }));
}

// A liar at one address, under three peer ids, tells a node that drops
// inbound connections that it sees it at an address of the liar's choosing
// and answers every dial request with OK. However often the node asks,
// it stays Unknown, without an external address and a Kademlia client,
// and never asks about the made-up address. Three honest servers at other
// addresses then refuse it, and it goes straight to Private.
TEST(Autonat, OneLyingPartyCannotMakeAnUnreachableNodePublic) {
  NetnsLab lab(5);
  if (!lab.ok()) GTEST_SKIP() << "cannot make network namespaces (needs root and iproute2): " << lab.error();
  ASSERT_TRUE(lab.block_inbound(0)) << lab.error();
  Config config;
  config.boot_delay = 1s;
  config.retry_interval = 2s;
  config.throttle_server_period = 1s;
  config.dial_back_timeout = 3s;
  Node target(lab, 0, config);
  const Multiaddr made_up = *Multiaddr::parse("/ip4/11.77.0.250/tcp/4001");
  std::vector<std::unique_ptr<p2p::testing::LyingAutonatPeer>> liars;
  for (int port : {4001, 4002, 4003}) {
    liars.push_back(std::make_unique<p2p::testing::LyingAutonatPeer>(lab.name(1), port, made_up));
    target.dial("/ip4/" + NetnsLab::address(1) + "/tcp/" + std::to_string(port) + "/p2p/" +
                liars.back()->peer().to_base58());
  }
  auto probes_text = [&] {
    std::string out;
    for (const auto& p : target.probes()) {
      out += p.server.to_base58() + " " + std::to_string(static_cast<int>(p.result.kind)) + " " + p.error + "\n";
    }
    out += "connected:";
    for (const PeerId& c : target.connected()) out += " " + c.to_base58();
    out += "\nliars:";
    for (const auto& l : liars) out += " " + l->peer().to_base58();
    return out;
  };
  auto lied_to_by = [&] {
    std::set<PeerId> by;
    for (const auto& p : target.probes()) {
      if (p.result.kind == ProbeResult::Kind::kReached) by.insert(p.server);
    }
    return by.size();
  };
  ASSERT_TRUE(eventually([&] { return lied_to_by() == liars.size(); }, 90s)) << probes_text();
  EXPECT_EQ(target.status(), NatStatus::unknown());
  EXPECT_TRUE(target.changes().empty());
  EXPECT_TRUE(target.external().empty());
  EXPECT_EQ(target.kad_mode(), kad::Mode::kClient);
  for (const auto& p : target.probes()) {
    if (p.result.kind == ProbeResult::Kind::kReached) {
      EXPECT_NE(ip_group(p.result.address), ip_group(made_up));
    }
  }

  std::vector<std::unique_ptr<Node>> honest;
  for (std::size_t host : {2, 3, 4}) {
    honest.push_back(std::make_unique<Node>(lab, host, config));
    target.dial(address_of(host, *honest.back()));
  }
  ASSERT_TRUE(eventually([&] { return !target.changes().empty(); }, 90s)) << probes_text();
  const auto changes = target.changes();
  ASSERT_EQ(changes.size(), 1u) << probes_text();
  EXPECT_EQ(changes[0].old_status, NatStatus::unknown());
  EXPECT_EQ(changes[0].new_status, NatStatus::private_());
  EXPECT_EQ(target.kad_mode(), kad::Mode::kClient);
}

// Nodes whose only addresses are private, each behind a router of its
// own, probe the addresses that three open nodes observe for them (moved
// onto their listen port): where the router forwards the port the address
// is confirmed, becomes external and makes Kademlia serve; where it does
// not, the node is private and stays a client. When a router stops
// forwarding, the confirmed address is lost again.
TEST(Autonat, NodesBehindANatAreConfirmedWhereTheRouterForwards) {
  struct Case {
    NetnsLab::Nat kind;
    const char* label;
    bool reachable;
  };
  const Case cases[] = {
      {NetnsLab::Nat::kOneToOne, "one-to-one NAT", true},
      {NetnsLab::Nat::kForwardPorts, "forwarded port", true},
      {NetnsLab::Nat::kNoForwarding, "no forwarding", false},
  };
  NetnsLab lab(3);
  if (!lab.ok()) GTEST_SKIP() << "cannot make network namespaces (needs root and iproute2): " << lab.error();
  std::vector<std::size_t> hosts;
  for (const Case& c : cases) hosts.push_back(lab.add_host_behind_nat(c.kind, {4001}));
  if (!lab.ok()) GTEST_SKIP() << "cannot make a NAT router: " << lab.error();
  Config config;
  config.boot_delay = 1s;
  config.retry_interval = 2s;
  config.refresh_interval = 2s;
  config.throttle_server_period = 1s;
  config.dial_back_timeout = 3s;
  Node server_a(lab, 0, config), server_b(lab, 1, config), server_c(lab, 2, config);
  std::vector<std::unique_ptr<Node>> natted;
  for (std::size_t h : hosts) {
    natted.push_back(std::make_unique<Node>(lab, h, config));
    for (auto [host, server] : {std::pair{0, &server_a}, std::pair{1, &server_b}, std::pair{2, &server_c}}) {
      natted.back()->dial(address_of(host, *server));
    }
  }

  for (std::size_t n = 0; n < std::size(cases); ++n) {
    SCOPED_TRACE(cases[n].label);
    Node& node = *natted[n];
    if (cases[n].reachable) {
      const Multiaddr expected = *Multiaddr::parse("/ip4/" + lab.public_address(hosts[n]) + "/tcp/4001");
      ASSERT_TRUE(eventually([&] { return node.status().is_public(); }, 90s)) << to_string(node.status());
      EXPECT_EQ(node.status(), NatStatus::public_(expected));
      EXPECT_EQ(node.external(), std::vector<Multiaddr>{expected});
      EXPECT_TRUE(eventually([&] { return node.kad_mode() == kad::Mode::kServer; }));
    } else {
      ASSERT_TRUE(eventually([&] { return node.status().kind == NatStatus::Kind::kPrivate; }, 90s))
          << to_string(node.status());
      EXPECT_TRUE(node.external().empty());
      EXPECT_EQ(node.kad_mode(), kad::Mode::kClient);
    }
  }

  // The one-to-one router stops forwarding: contrary answers spend the
  // confidence, then the address is no longer external and Kademlia is a
  // client again.
  Node& once_public = *natted[0];
  ASSERT_TRUE(lab.set_nat(hosts[0], NetnsLab::Nat::kNoForwarding)) << lab.error();
  ASSERT_TRUE(eventually([&] { return once_public.status().kind == NatStatus::Kind::kPrivate; }, 120s))
      << to_string(once_public.status());
  EXPECT_TRUE(once_public.external().empty());
  EXPECT_TRUE(eventually([&] { return once_public.kad_mode() == kad::Mode::kClient; }));
}

// Nodes that listen on TCP and QUIC behind a router of their own dial
// three open nodes on both, so a router that forwards nothing holds UDP
// mappings from the node's QUIC port to each server's: the servers'
// dial-backs must not ride on them (a dial-back from a server's listen
// port would, and confirm that node over QUIC). The node behind a
// one-to-one NAT is still confirmed, on whichever transport a dial-back
// reached first.
TEST(Autonat, DialBacksDoNotRideOnTheMappingsOfTheNodesOwnQuicConnections) {
  struct Case {
    NetnsLab::Nat kind;
    const char* label;
    bool reachable;
  };
  const Case cases[] = {
      {NetnsLab::Nat::kOneToOne, "one-to-one NAT", true},
      {NetnsLab::Nat::kNoForwarding, "no forwarding", false},
  };
  NetnsLab lab(3);
  if (!lab.ok()) GTEST_SKIP() << "cannot make network namespaces (needs root and iproute2): " << lab.error();
  std::vector<std::size_t> hosts;
  for (const Case& c : cases) hosts.push_back(lab.add_host_behind_nat(c.kind));
  if (!lab.ok()) GTEST_SKIP() << "cannot make a NAT router: " << lab.error();
  Config config;
  config.boot_delay = 1s;
  config.retry_interval = 2s;
  config.throttle_server_period = 1s;
  config.dial_back_timeout = 3s;
  std::vector<std::unique_ptr<Node>> servers;
  for (std::size_t host : {0, 1, 2}) servers.push_back(std::make_unique<Node>(lab, host, config, 4001, true));
  std::vector<std::unique_ptr<Node>> natted;
  for (std::size_t h : hosts) {
    natted.push_back(std::make_unique<Node>(lab, h, config, 4001, true));
    for (std::size_t host = 0; host < servers.size(); ++host) {
      const std::string id = servers[host]->peer().to_base58();
      natted.back()->dial(address_of(host, *servers[host]));
      natted.back()->dial("/ip4/" + NetnsLab::address(host) + "/udp/4001/quic-v1/p2p/" + id);
    }
  }
  for (std::size_t n = 0; n < std::size(cases); ++n) {
    SCOPED_TRACE(cases[n].label);
    Node& node = *natted[n];
    if (cases[n].reachable) {
      const std::vector<Multiaddr> either = {
          *Multiaddr::parse("/ip4/" + lab.public_address(hosts[n]) + "/tcp/4001"),
          *Multiaddr::parse("/ip4/" + lab.public_address(hosts[n]) + "/udp/4001/quic-v1")};
      ASSERT_TRUE(eventually([&] { return node.status().is_public(); }, 90s)) << to_string(node.status());
      const Multiaddr confirmed = node.status().address;
      EXPECT_NE(std::find(either.begin(), either.end(), confirmed), either.end()) << confirmed.to_string();
      EXPECT_EQ(node.external(), std::vector<Multiaddr>{confirmed});
    } else {
      ASSERT_TRUE(eventually([&] { return node.status().kind == NatStatus::Kind::kPrivate; }, 90s))
          << to_string(node.status());
      EXPECT_TRUE(node.external().empty());
      EXPECT_EQ(node.kad_mode(), kad::Mode::kClient);
    }
  }
}

}  // namespace autonat_test
}  // namespace kovra::p2p::autonat
