// Fifty routers on a random graph with churn: meshes stay within bounds and
// every message reaches every subscriber exactly once.
#include <gtest/gtest.h>

#include <random>

#include "p2p/gossipsub/test_network.h"

namespace kovra::p2p::gossipsub {
namespace simulation_test {

using testing::TestNetwork;
// Names the one topic all fifty routers subscribe to, so there is a single mesh to check.
const std::string kSimTopic = "kovra-forward-pass";
constexpr std::size_t kNodes = 50;

void expect_mesh_bounds(TestNetwork& net, const std::vector<bool>& alive, const char* when) {
  // The network is built with a default Config too, so these are the bounds its routers work with.
  const Config c;
  for (std::size_t i = 0; i < kNodes; ++i) {
    if (!alive[i]) continue;
    const std::size_t degree = net.node(i).mesh_peers(kSimTopic).size();
    EXPECT_GE(degree, c.mesh_n_low) << when << ": node " << i;
    EXPECT_LE(degree, c.mesh_n_high) << when << ": node " << i;
  }
}

TEST(Simulation, MeshHoldsThroughChurnAndEveryoneHearsEverything) {
  TestNetwork net;
  std::mt19937 rng(7);
  for (std::size_t i = 0; i < kNodes; ++i) net.add_node();
  // Only a new link counts towards count; picks of i itself or of a linked node are drawn again.
  // Five from each node makes 250 links, ten per node on average.
  auto link_randomly = [&](std::size_t i, std::size_t count) {
    std::uniform_int_distribution<std::size_t> pick(0, kNodes - 1);
    for (std::size_t made = 0; made < count;) {
      const std::size_t j = pick(rng);
      if (j == i || net.linked(i, j)) continue;
      net.connect(i, j);
      ++made;
    }
  };
  for (std::size_t i = 0; i < kNodes; ++i) link_randomly(i, 5);
  for (std::size_t i = 0; i < kNodes; ++i) net.node(i).subscribe(kSimTopic, net.now());
  net.advance(10'000);
  std::vector<bool> alive(kNodes, true);
  expect_mesh_bounds(net, alive, "after start");

  // Churn: ten nodes leave, the rest make up for lost links.
  for (std::size_t i = 0; i < 10; ++i) {
    // A departed node keeps its router and subscription and only loses its links, so alive exists
    // to leave it out of the mesh check.
    alive[i] = false;
    for (std::size_t j = 0; j < kNodes; ++j) {
      if (net.linked(i, j)) net.disconnect(i, j);
    }
  }
  for (std::size_t i = 10; i < kNodes; ++i) {
    std::size_t links = 0;
    // Links made by earlier passes count as well, so a node may already have eight, or end with
    // more when later nodes pick it.
    for (std::size_t j = 10; j < kNodes; ++j) links += net.linked(i, j) ? 1 : 0;
    std::uniform_int_distribution<std::size_t> pick(10, kNodes - 1);
    while (links < 8) {
      const std::size_t j = pick(rng);
      if (j == i || net.linked(i, j)) continue;
      net.connect(i, j);
      ++links;
    }
  }
  net.advance(5'000);
  expect_mesh_bounds(net, alive, "after churn");

  for (std::size_t i = 0; i < kNodes; ++i) net.received(i).clear();
  constexpr std::size_t kMessages = 20;
  for (std::size_t m = 0; m < kMessages; ++m) {
    // Steps through the 40 survivors: m = 5 gives node 45, m = 6 wraps to 12. As 7 and 40 share no
    // factor, the 20 publishers all differ.
    const std::size_t from = 10 + (m * 7) % (kNodes - 10);
    ASSERT_TRUE(net.node(from).publish(kSimTopic, to_bytes("msg " + std::to_string(m)), net.now()).ok());
    net.advance(200);
  }
  net.advance(3'000);
  for (std::size_t i = 10; i < kNodes; ++i) {
    std::set<std::string> ids;
    for (const auto& r : net.received(i)) ids.insert(r.message_id);
    // A repeated id shrinks the set but not the list.
    EXPECT_EQ(ids.size(), net.received(i).size()) << "node " << i << " got a duplicate";
    // A publisher is not expected to receive its own message: node 12 should hold 19, a node that
    // published nothing 20.
    std::size_t own = 0;
    for (std::size_t m = 0; m < kMessages; ++m) own += (10 + (m * 7) % (kNodes - 10)) == i ? 1 : 0;
    EXPECT_EQ(ids.size(), kMessages - own) << "node " << i;
  }
}

}  // namespace simulation_test
}  // namespace kovra::p2p::gossipsub
