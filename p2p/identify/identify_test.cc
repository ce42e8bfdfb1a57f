#include "p2p/identify/identify.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

namespace kovra::p2p::identify {
namespace identify_test {

struct Node {
  explicit Node(asio::io_context& io, Config config = {})
      : swarm(io.get_executor(), Ed25519Keypair::generate()), identify(swarm, config) {
    swarm.add_behaviour(identify);
  }
  Swarm swarm;
  Identify identify;
  std::vector<Event> events;
  std::vector<events::Received> received() {
    while (auto e = identify.poll()) events.push_back(std::move(*e));
    std::vector<events::Received> out;
    for (auto& e : events) {
      if (auto* r = std::get_if<events::Received>(&e)) out.push_back(*r);
    }
    return out;
  }
};

template <typename F>
bool run_until(asio::io_context& io, F done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done() && std::chrono::steady_clock::now() < end) io.run_for(std::chrono::milliseconds(5));
  return done();
}

TEST(Identify, BothSidesLearnEachOther) {
  asio::io_context io;
  Config fast;
  fast.interval = std::chrono::milliseconds(200);
  Node a(io), b(io, fast);
  ASSERT_TRUE(b.swarm.listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")).ok());
  const Multiaddr addr = b.swarm.listen_addresses().at(0);
  ASSERT_TRUE(a.swarm.dial(addr).ok());
  ASSERT_TRUE(run_until(io, [&] { return !a.received().empty() && b.received().size() >= 2; }));

  const auto at_a = a.received()[0];
  EXPECT_EQ(at_a.peer, b.swarm.local_peer_id());
  EXPECT_EQ(at_a.info.protocol_version, "/kovra/1.0.0");
  EXPECT_EQ(at_a.info.agent_version, "kovra-p2p/0.1.0");
  EXPECT_EQ(at_a.info.listen_addrs, std::vector<Multiaddr>{addr});
  EXPECT_EQ(at_a.info.protocols, (std::vector<std::string>{"/ipfs/id/1.0.0", "/ipfs/id/push/1.0.0"}));
  EXPECT_EQ(at_a.info.public_key, b.swarm.identity().public_key());
  // a dialled from an ephemeral port of loopback.
  ASSERT_TRUE(at_a.info.observed_addr.has_value());
  EXPECT_TRUE(at_a.info.observed_addr->to_string().starts_with("/ip4/127.0.0.1/tcp/"));
  // b's interval is short: it identified a at least twice on one connection.
  EXPECT_EQ(b.received()[0].connection, b.received()[1].connection);
  // Learnt addresses are offered for later dials.
  EXPECT_EQ(a.identify.addresses_of_peer(b.swarm.local_peer_id()), std::vector<Multiaddr>{addr});
}

// A connection's identify loop waits out the interval between two
// identifications, and what it holds (the connection's details, its timer)
// must go as soon as the connection closes: a flood of short connections
// would otherwise leave thousands of them behind for minutes.
TEST(Identify, AClosedConnectionsLoopEndsWithIt) {
  asio::io_context io;
  Node server(io);
  ASSERT_TRUE(server.swarm.listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")).ok());
  const Multiaddr addr = server.swarm.listen_addresses().at(0);
  std::vector<std::unique_ptr<Node>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<Node>(io));
    ASSERT_TRUE(clients.back()->swarm.dial(addr).ok());
  }
  const auto all_identified = [&] {
    for (auto& c : clients) {
      if (c->received().empty()) return false;
    }
    return server.received().size() >= clients.size();
  };
  ASSERT_TRUE(run_until(io, all_identified));
  EXPECT_EQ(server.identify.running_loops(), clients.size());
  for (auto& c : clients) c->swarm.disconnect(server.swarm.local_peer_id());
  const auto all_ended = [&] {
    for (auto& c : clients) {
      if (c->identify.running_loops() != 0) return false;
    }
    return server.identify.running_loops() == 0;
  };
  // Well within the default 5 min interval the loops were waiting out.
  EXPECT_TRUE(run_until(io, all_ended)) << server.identify.running_loops();
}

// Records what the swarm hands its members as external address candidates.
struct CandidateRecorder : Behaviour {
  void on_new_external_address_candidate(const Multiaddr& address, const Multiaddr&) override {
    seen.push_back(address);
  }
  std::vector<Multiaddr> seen;
};

// Confirmed external addresses are what a peer behind a NAT is reached on,
// so they lead the listen addresses we report; what a peer observed for us
// goes to the swarm as a candidate for confirmation.
TEST(Identify, ReportsConfirmedExternalAddressesAndHandsOnObservedOnes) {
  asio::io_context io;
  Config fast;
  fast.interval = std::chrono::milliseconds(200);
  Node a(io, fast), b(io, fast);
  CandidateRecorder candidates;
  a.swarm.add_behaviour(candidates);
  ASSERT_TRUE(b.swarm.listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")).ok());
  const Multiaddr listen = b.swarm.listen_addresses().at(0);
  const Multiaddr external = *Multiaddr::parse("/ip4/11.77.0.100/tcp/4001");
  b.swarm.add_external_address(external);
  ASSERT_TRUE(a.swarm.dial(listen).ok());
  ASSERT_TRUE(run_until(io, [&] { return !a.received().empty(); }));
  EXPECT_EQ(a.received()[0].info.listen_addrs, (std::vector<Multiaddr>{external, listen}));
  ASSERT_FALSE(candidates.seen.empty());
  EXPECT_EQ(candidates.seen[0], a.received()[0].info.observed_addr);

  // Changes show in the next identification; a confirmed address that is
  // also a listen address is reported once.
  b.swarm.remove_external_address(external);
  b.swarm.add_external_address(listen);
  ASSERT_TRUE(run_until(io, [&] { return a.received().back().info.listen_addrs == std::vector<Multiaddr>{listen}; }))
      << a.received().back().info.listen_addrs.size();
}

}  // namespace identify_test
}  // namespace kovra::p2p::identify
