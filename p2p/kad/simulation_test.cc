// Iterative lookups across 200 virtual nodes, answered through the real
// routing tables and request handling but without sockets.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "p2p/core/keys.h"
#include "p2p/kad/closest_peers.h"
#include "p2p/kad/responder.h"

namespace kovra::p2p::kad {
namespace simulation_test {

using namespace std::chrono_literals;

constexpr std::size_t kNodes = 200;
constexpr std::size_t kK = 20;

struct VirtualNode {
  explicit VirtualNode(PeerId p) : id(p), key(Key::from_peer(p)), table(p, kK, 60s), store(p) {}
  PeerId id;
  Key key;
  RoutingTable table;
  MemoryStore store;
  bool down = false;
};

struct Network {
  std::vector<std::unique_ptr<VirtualNode>> nodes;
  std::map<PeerId, VirtualNode*> by_id;
  const Multiaddr addr = *Multiaddr::parse("/ip4/10.0.0.1/tcp/4001");
  const std::vector<Multiaddr> no_addrs;

  explicit Network(std::uint32_t seed) {
    for (std::uint32_t i = 0; i < kNodes; ++i) {
      Bytes s(32, 0);
      for (int b = 0; b < 4; ++b) s[b] = static_cast<std::uint8_t>((seed * 7919 + i) >> (8 * b));
      s[4] = static_cast<std::uint8_t>(seed);
      nodes.push_back(std::make_unique<VirtualNode>(
          PeerId::from_public_key(Ed25519Keypair::from_seed(s)->public_key())));
      by_id[nodes.back()->id] = nodes.back().get();
    }
  }
  // Each node learns of everybody; its buckets keep k of each range.
  void everyone_knows_everyone() {
    for (auto& n : nodes) {
      for (auto& m : nodes) n->table.update(m->id, addr, false, Instant(0));
    }
  }
  // Each node knows only its k nearest neighbours and a few random others.
  void sparse(std::mt19937& rng) {
    for (auto& n : nodes) {
      std::vector<VirtualNode*> sorted;
      for (auto& m : nodes) sorted.push_back(m.get());
      std::sort(sorted.begin(), sorted.end(),
                [&](auto* a, auto* b) { return a->key.distance(n->key) < b->key.distance(n->key); });
      for (std::size_t i = 1; i <= kK; ++i) n->table.update(sorted[i]->id, addr, false, Instant(0));
      for (int i = 0; i < 10; ++i) n->table.update(nodes[rng() % kNodes]->id, addr, false, Instant(0));
    }
  }
  // The k closest nodes that are up, leaving out `except`.
  std::vector<PeerId> truly_closest(const Key& target, const PeerId& except) const {
    std::vector<const VirtualNode*> up;
    for (const auto& n : nodes) {
      if (n->id != except && !n->down) up.push_back(n.get());
    }
    std::sort(up.begin(), up.end(),
              [&](const auto* a, const auto* b) { return a->key.distance(target) < b->key.distance(target); });
    std::vector<PeerId> ids;
    for (std::size_t i = 0; i < kK; ++i) ids.push_back(up[i]->id);
    return ids;
  }
  // Runs a lookup from `from` in rounds: every request a round asks for is
  // answered before the next round starts. Returns the result and rounds.
  std::pair<std::vector<PeerId>, std::size_t> lookup(VirtualNode& from, const Bytes& key) {
    const Key target = Key::from_bytes(key);
    std::vector<PeerId> seeds;
    for (const auto* e : from.table.closest(target, kK)) seeds.push_back(e->peer);
    ClosestPeers search(target, seeds, ClosestPeers::Config{kK, 3, 10s});
    Message find;
    find.type = MessageType::kFindNode;
    find.key = key;
    std::size_t rounds = 0;
    for (;; ++rounds) {
      std::vector<PeerId> asked;
      for (;;) {
        auto step = search.next(Instant(0));
        if (auto* ask = std::get_if<ClosestPeers::Ask>(&step)) {
          asked.push_back(ask->peer);
          continue;
        }
        break;
      }
      if (asked.empty() && search.done()) break;
      for (const auto& p : asked) {
        VirtualNode& to = *by_id.at(p);
        if (to.down) {
          search.on_failure(p);
          continue;
        }
        auto a = answer_request(ResponderState{to.id, no_addrs, to.table, to.store, kK, 48h, 48h, 16 * 1024}, from.id, find,
                                Instant(0));
        std::vector<PeerId> closer;
        for (const auto& info : a.response->closer_peers) {
          if (info.id != from.id) closer.push_back(info.id);
        }
        search.on_success(p, closer);
      }
    }
    return {search.result(), rounds};
  }
};

struct Scenario {
  const char* name;
  bool sparse;
  double down_share;
};

class Simulation : public ::testing::TestWithParam<Scenario> {};

TEST_P(Simulation, LookupsFindTheTrueClosestPeersInLogarithmicRounds) {
  const Scenario s = GetParam();
  std::mt19937 rng(42);
  Network net(7);
  if (s.sparse) {
    net.sparse(rng);
  } else {
    net.everyone_knows_everyone();
  }
  for (std::size_t i = 1; i < kNodes; ++i) net.nodes[i]->down = (rng() % 1000) < s.down_share * 1000;
  const auto bound = static_cast<std::size_t>(std::ceil(std::log2(static_cast<double>(kNodes))));
  std::size_t worst = 0;
  for (int lookup = 0; lookup < 20; ++lookup) {
    VirtualNode& from = *net.nodes[0];
    Bytes key(8);
    for (auto& b : key) b = static_cast<std::uint8_t>(rng());
    auto [found, rounds] = net.lookup(from, key);
    const auto expected = net.truly_closest(Key::from_bytes(key), from.id);
    if (s.down_share == 0) {
      EXPECT_EQ(found, expected) << s.name << " lookup " << lookup;
    } else {
      // Nodes that are down still hold places in others' buckets and
      // answers, hiding a few live peers; the lookup must still get past
      // them to the nearest live peer and never report a dead one.
      ASSERT_GE(found.size(), kK * 3 / 4);
      EXPECT_EQ(found.front(), expected.front()) << s.name << " lookup " << lookup;
      std::size_t hits = 0;
      for (const auto& p : found) {
        EXPECT_FALSE(net.by_id.at(p)->down);
        hits += std::find(expected.begin(), expected.end(), p) != expected.end();
      }
      EXPECT_GE(hits, kK * 3 / 4) << s.name << " lookup " << lookup;
    }
    worst = std::max(worst, rounds);
  }
  // Each round halves the distance at least; log2 n rounds (8 here) bound
  // what a working lookup needs, well short of asking everybody in turn.
  EXPECT_LE(worst, bound) << s.name;
}

INSTANTIATE_TEST_SUITE_P(VirtualNetworks, Simulation,
                         ::testing::Values(Scenario{"full tables", false, 0.0},
                                           Scenario{"sparse tables", true, 0.0},
                                           Scenario{"full tables, a tenth of the nodes down", false, 0.1}),
                         [](const auto& info) {
                           return std::string(info.param.sparse ? "Sparse" : "Full") +
                                  (info.param.down_share > 0 ? "WithFailures" : "");
                         });

}  // namespace simulation_test
}  // namespace kovra::p2p::kad
