#include "p2p/dcutr/dcutr.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "p2p/dcutr/addresses.h"

namespace kovra::p2p::dcutr {
namespace dcutr_test {

using namespace std::chrono_literals;

bool has(const Multiaddr& a, Protocol p) {
  for (const auto& c : a.components()) {
    if (c.protocol == p) return true;
  }
  return false;
}

// On loopback a WebSocket connection stands in for the relayed one, and
// plain TCP on 127.0.0.1 for a direct path; everything else is the real
// member over real swarms.
Config loopback_config() {
  Config c;
  c.is_relayed = [](const ConnectionInfo& conn) {
    return has(conn.endpoint.address, Protocol::kWs) || has(conn.endpoint.send_back_addr, Protocol::kWs);
  };
  c.is_direct_address = [](const Multiaddr& a) { return !has(a, Protocol::kWs) && has(a, Protocol::kTcp); };
  c.punch.step_timeout = 5s;
  return c;
}

struct Peer {
  Peer(asio::io_context& io, bool with_dcutr) : swarm(io.get_executor(), Ed25519Keypair::generate(), swarm_config()) {
    if (with_dcutr) {
      dcutr = std::make_unique<Dcutr>(swarm, loopback_config());
      swarm.add_behaviour(*dcutr);
    }
    tcp = listen("/ip4/127.0.0.1/tcp/0");
    ws = listen("/ip4/127.0.0.1/tcp/0/ws");
  }
  static SwarmConfig swarm_config() {
    SwarmConfig c;
    // The side dialling as listener meets a listener: let that dial give
    // up soon after the other side's has won.
    c.upgrade_timeout = 2s;
    return c;
  }
  Multiaddr listen(const char* text) {
    EXPECT_TRUE(swarm.listen(Multiaddr::parse(text).value()).ok());
    Multiaddr out;
    while (auto e = swarm.poll_event()) {
      if (auto* l = std::get_if<swarm_event::NewListenAddr>(&*e)) out = l->address;
    }
    return out;
  }
  std::vector<Event> events() {
    std::vector<Event> out;
    while (auto e = dcutr->poll()) out.push_back(std::move(*e));
    return out;
  }
  bool direct_to(const PeerId& peer) const {
    for (const auto& c : swarm.connections()) {
      if (c.peer == peer && !has(c.endpoint.remote_address(), Protocol::kWs)) return true;
    }
    return false;
  }
  bool relayed_to(const PeerId& peer) const {
    for (const auto& c : swarm.connections()) {
      if (c.peer == peer && has(c.endpoint.remote_address(), Protocol::kWs)) return true;
    }
    return false;
  }

  Swarm swarm;
  std::unique_ptr<Dcutr> dcutr;
  Multiaddr tcp, ws;
};

template <typename F>
bool run_until(asio::io_context& io, F done, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < end) io.run_for(10ms);
  return done();
}

TEST(Dcutr, UpgradesARelayedConnectionAndClosesIt) {
  asio::io_context io;
  Peer a(io, true), b(io, true);
  const PeerId a_id = a.swarm.local_peer_id(), b_id = b.swarm.local_peer_id();
  // A reaches B over the stand-in relay, so B starts the exchange.
  ASSERT_TRUE(a.swarm.dial(b.ws.with_peer_id(b_id)).ok());

  std::vector<Event> at_a, at_b;
  ASSERT_TRUE(run_until(io, [&] {
    for (auto& e : a.events()) at_a.push_back(e);
    for (auto& e : b.events()) at_b.push_back(e);
    return !at_a.empty() && !at_b.empty();
  }));
  ASSERT_EQ(at_a.size(), 1u);
  ASSERT_EQ(at_b.size(), 1u);
  EXPECT_EQ(at_a[0].remote_peer_id, b_id);
  EXPECT_EQ(at_b[0].remote_peer_id, a_id);
  EXPECT_FALSE(at_a[0].error.has_value()) << *at_a[0].error;
  EXPECT_FALSE(at_b[0].error.has_value()) << *at_b[0].error;
  EXPECT_TRUE(a.direct_to(b_id));
  EXPECT_TRUE(b.direct_to(a_id));
  // Only the direct connection stays; new streams go there.
  EXPECT_TRUE(run_until(io, [&] { return !a.relayed_to(b_id) && !b.relayed_to(a_id); }));
}

TEST(Dcutr, OffersItsDirectListenAddressesAndWhatPeersObserved) {
  asio::io_context io;
  Peer a(io, true);
  EXPECT_EQ(a.dcutr->offered_addresses(), std::vector<Multiaddr>{a.tcp});
  // With the default policy nothing on loopback is worth offering, but an
  // observed global address is, moved onto our listen port.
  Dcutr plain(a.swarm);
  EXPECT_TRUE(plain.offered_addresses().empty());
  plain.add_observed_address(Multiaddr::parse("/ip4/11.0.0.7/tcp/50123").value());
  const auto offered = plain.offered_addresses();
  ASSERT_FALSE(offered.empty());
  EXPECT_EQ(offered[0], translate(a.tcp, Multiaddr::parse("/ip4/11.0.0.7/tcp/50123").value()).value());
  // An address confirmed reachable comes before everything else.
  const Multiaddr confirmed = Multiaddr::parse("/ip4/11.0.0.8/tcp/4001").value();
  a.swarm.add_external_address(confirmed);
  EXPECT_EQ(plain.offered_addresses().at(0), confirmed);
}

TEST(Dcutr, ReportsAPeerThatDoesNotSpeakTheProtocol) {
  asio::io_context io;
  Peer b(io, true), mute(io, false);
  ASSERT_TRUE(mute.swarm.dial(b.ws.with_peer_id(b.swarm.local_peer_id())).ok());
  std::vector<Event> at_b;
  ASSERT_TRUE(run_until(io, [&] {
    for (auto& e : b.events()) at_b.push_back(e);
    return !at_b.empty();
  }));
  EXPECT_EQ(at_b[0].remote_peer_id, mute.swarm.local_peer_id());
  ASSERT_TRUE(at_b[0].error.has_value());
  // No punch, no upgrade: the relayed connection is left as it was.
  EXPECT_TRUE(b.relayed_to(mute.swarm.local_peer_id()));
}

TEST(Dcutr, NeverPunchesOverADirectConnection) {
  asio::io_context io;
  Peer a(io, true), b(io, true);
  ASSERT_TRUE(a.swarm.dial(b.tcp.with_peer_id(b.swarm.local_peer_id())).ok());
  ASSERT_TRUE(run_until(io, [&] { return b.swarm.is_connected(a.swarm.local_peer_id()); }));
  io.run_for(300ms);
  EXPECT_TRUE(a.events().empty());
  EXPECT_TRUE(b.events().empty());
}

}  // namespace dcutr_test
}  // namespace kovra::p2p::dcutr
