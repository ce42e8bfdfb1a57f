#include "main/node_behaviour.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>

#include "p2p/dcutr/message.h"
#include "p2p/relay/protocol.h"

namespace kovra::daemon {
namespace {

bool serves(const p2p::Swarm& swarm, std::string_view protocol) {
  const auto all = swarm.supported_protocols();
  return std::find(all.begin(), all.end(), protocol) != all.end();
}

TEST(NodeBehaviour, RelayModeDecidesBetweenRelayingAndHolePunching) {
  struct Case {
    bool relay_mode;
    bool nat_traversal;
    bool relay_server;
    bool dcutr;
  };
  const Case cases[] = {
      {false, true, false, true},   // the defaults
      {true, true, true, false},    // a relay has no NAT to get through
      {false, false, false, false},
      {true, false, true, false},
  };
  for (const auto& c : cases) {
    boost::asio::io_context io;
    SwarmOptions options;
    options.relay_mode = c.relay_mode;
    options.nat_traversal = c.nat_traversal;
    NodeSwarm node(io.get_executor(), p2p::Ed25519Keypair::generate(), options);
    const std::string label = "relay_mode=" + std::to_string(c.relay_mode) + " nat_traversal=" +
                              std::to_string(c.nat_traversal);
    EXPECT_EQ(node.behaviour.relay_server != nullptr, c.relay_server) << label;
    EXPECT_EQ(node.behaviour.dcutr != nullptr, c.dcutr) << label;
    // What peers learn from identify follows the same presence.
    EXPECT_EQ(serves(node.swarm, p2p::dcutr::kProtocolId), c.dcutr) << label;
    EXPECT_EQ(serves(node.swarm, p2p::relay::kHopProtocol), c.relay_server) << label;
  }
}

}  // namespace
}  // namespace kovra::daemon
