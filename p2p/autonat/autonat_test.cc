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
#include <thread>

#include "p2p/identify/identify.h"
#include "p2p/kad/kademlia.h"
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
  Node(const NetnsLab& lab, std::size_t host, Config config) : work_(io_.get_executor()) {
    std::promise<void> ready;
    thread_ = std::thread([this, &lab, host, config, &ready] {
      const int ns = open(("/var/run/netns/" + lab.name(host)).c_str(), O_RDONLY | O_CLOEXEC);
      if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) std::abort();
      close(ns);
      swarm_.emplace(io_.get_executor(), Ed25519Keypair::generate());
      autonat_.emplace(*swarm_, config);
      kad_.emplace(*swarm_);
      kad_->set_mode(std::nullopt);
      identify_.emplace(*swarm_);
      swarm_->add_behaviour(*autonat_);
      swarm_->add_behaviour(*kad_);
      swarm_->add_behaviour(*identify_);
      if (!swarm_->listen(*Multiaddr::parse("/ip4/0.0.0.0/tcp/4001")).ok()) std::abort();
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

 private:
  asio::awaitable<void> drain() {
    while (swarm_) {
      while (swarm_->poll_event()) {
      }
      while (auto e = autonat_->poll()) {
        std::lock_guard lock(mu_);
        if (auto* c = std::get_if<events::StatusChanged>(&*e)) changes_.push_back(*c);
        if (auto* s = std::get_if<events::InboundProbe>(&*e)) served_.push_back(*s);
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

TEST(Autonat, ReachableNodeTurnsPublicAndUnreachableOnePrivate) {
  NetnsLab lab(2);
  if (!lab.ok()) GTEST_SKIP() << "cannot make network namespaces (needs root and iproute2): " << lab.error();
  ASSERT_TRUE(lab.block_inbound(1)) << lab.error();
  Config config;
  config.boot_delay = 1s;
  config.retry_interval = 2s;
  config.dial_back_timeout = 3s;
  Node open(lab, 0, config);
  Node hidden(lab, 1, config);

  // The hidden node can only dial out; each then asks the other.
  hidden.dial("/ip4/" + NetnsLab::address(0) + "/tcp/4001/p2p/" + open.peer().to_base58());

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
  ASSERT_FALSE(open.served().empty());
  EXPECT_EQ(open.served()[0].requester, hidden.peer());
  EXPECT_EQ(open.served()[0].response.status, ResponseStatus::kDialError);
  ASSERT_FALSE(hidden.served().empty());
  EXPECT_EQ(hidden.served()[0].response.status, ResponseStatus::kOk);
  EXPECT_EQ(hidden.served()[0].response.addr, expected);
}

// Nodes whose only addresses are private, each behind a router of its
// own, probe the addresses that two open nodes observe for them (moved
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
  NetnsLab lab(2);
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
  Node server_a(lab, 0, config), server_b(lab, 1, config);
  std::vector<std::unique_ptr<Node>> natted;
  for (std::size_t h : hosts) {
    natted.push_back(std::make_unique<Node>(lab, h, config));
    for (Node* s : {&server_a, &server_b}) {
      natted.back()->dial("/ip4/" + NetnsLab::address(s == &server_a ? 0 : 1) + "/tcp/4001/p2p/" +
                          s->peer().to_base58());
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

}  // namespace autonat_test
}  // namespace kovra::p2p::autonat
