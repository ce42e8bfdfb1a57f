#include "main/node_behaviour.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>

#include "p2p/dcutr/message.h"
#include "p2p/relay/protocol.h"

namespace kovra::daemon {
namespace node_behaviour_test {

bool offers(const p2p::Swarm& swarm, std::string_view protocol) {
  const auto all = swarm.supported_protocols();
  return std::find(all.begin(), all.end(), protocol) != all.end();
}

// Relay mode swaps the relay client for the relay server: the node then
// relays for others but neither dials through relays nor takes circuits.
TEST(NodeBehaviour, RelayModeDecidesWhichHalfOfCircuitRelayRuns) {
  const std::string circuit =
      "/ip4/127.0.0.1/tcp/4001/p2p/12D3KooWLRPJAA5o6Z6hEFdPz4r8xkVDgS4oT5bEeAmoXQpYdk4U/p2p-circuit/p2p/"
      "12D3KooWJWoaqZhDaoEFshF7Rh1bpY9ohihFhzcW6d69Lr2NASuq";
  for (const bool relay_mode : {false, true}) {
    SCOPED_TRACE(relay_mode ? "relay mode" : "default");
    boost::asio::io_context io;
    SwarmOptions options;
    options.relay_mode = relay_mode;
    options.mdns = false;
    NodeSwarm node(io.get_executor(), p2p::Ed25519Keypair::generate(), options);
    EXPECT_EQ(node.behaviour.relay_client != nullptr, !relay_mode);
    EXPECT_EQ(node.behaviour.relay_server != nullptr, relay_mode);
    EXPECT_EQ(node.swarm.can_dial(*p2p::Multiaddr::parse(circuit)), !relay_mode);
    EXPECT_EQ(offers(node.swarm, "/libp2p/circuit/relay/0.2.0/stop"), !relay_mode);
    EXPECT_EQ(offers(node.swarm, "/libp2p/circuit/relay/0.2.0/hop"), relay_mode);
    // Plain addresses are dialled either way.
    EXPECT_TRUE(node.swarm.can_dial(*p2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/4001")));
  }
}

// Hole punching runs only where there is a NAT to get through and the node
// is not a relay itself.
TEST(NodeBehaviour, HolePunchingNeedsNatTraversalAndNoRelayMode) {
  struct Case {
    bool relay_mode;
    bool nat_traversal;
    bool dcutr;
  };
  const Case cases[] = {
      {false, true, true},  // the defaults
      {true, true, false},
      {false, false, false},
      {true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("relay_mode=" + std::to_string(c.relay_mode) + " nat_traversal=" + std::to_string(c.nat_traversal));
    boost::asio::io_context io;
    SwarmOptions options;
    options.relay_mode = c.relay_mode;
    options.nat_traversal = c.nat_traversal;
    options.mdns = false;
    NodeSwarm node(io.get_executor(), p2p::Ed25519Keypair::generate(), options);
    EXPECT_EQ(node.behaviour.dcutr != nullptr, c.dcutr);
    // What peers learn from identify follows the same presence.
    EXPECT_EQ(offers(node.swarm, p2p::dcutr::kProtocolId), c.dcutr);
    EXPECT_EQ(offers(node.swarm, p2p::relay::kHopProtocol), c.relay_mode);
  }
}

}  // namespace node_behaviour_test
}  // namespace kovra::daemon
