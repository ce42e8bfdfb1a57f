#include "network/peer_ranking.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <unordered_map>

namespace kovra::network {
namespace peer_ranking_test {

struct Summary {  // stands in for a registry entry; only two fields are read
  uint64_t queue_depth;
  uint64_t node_latency_ms;
};

NodeReputation rep(uint64_t s, uint64_t f, double identity, double hardware) {
  return {s, f, 99.0, identity, hardware, 1};
}

// Expected scores and order computed independently in Python (floats are
// IEEE doubles; repr() prints the shortest text that reads back exactly):
//   def clamp(x, lo, hi): return lo if x < lo else hi if x > hi else x
//   def cand(pid, reg=None, rep=None):
//       load, lat = (min(reg[0] / 64, 1.0), float(reg[1])) if reg else (0.25, 250.0)
//       if rep:
//           s, f, ident, hw = rep; t = s + f
//           sr = 1.0 if t == 0 else s / t; hw = hw if hw > 0 else 0.7
//       else: sr, ident, hw = 0.8, 0.75, 0.7
//       return (pid, load, lat, sr, hw, ident)
//   def score(c):
//       _, load, lat, sr, hw, ident = c
//       return (((0.30 * clamp(1 - load, 0, 1) + 0.20 * clamp(1 / (1 + max(lat, 0) / 200), 0, 1))
//                + 0.25 * clamp(sr, 0, 1)) + 0.15 * clamp(hw, 0.1, 1)) + 0.10 * clamp(ident, 0, 1)
//   [cand("d2"), cand("d1"), cand("zero", rep=(0, 0, 0.8, 0.7)), cand("busy", reg=(64, 0)),
//    cand("idle", reg=(0, 200)), cand("weakhw", rep=(3, 1, 0.5, 0.05)),
//    cand("bighw", rep=(3, 1, 0.5, 2.0)), cand("noid", rep=(1, 0, 0.0, 0.0)),
//    cand("negid", rep=(1, 0, -1.0, -3.0)), cand("hiid", rep=(5, 5, 7.0, 0.9))]
//   sorted(cs, key=lambda c: (-score(c), c[0].encode()))
class PeerRankingTest : public ::testing::Test {
 protected:
  std::unordered_map<std::string, Summary> registry{{"busy", {64, 0}}, {"idle", {0, 200}}};
  NodeReputationMap reputations{{"zero", rep(0, 0, 0.8, 0.7)},     {"weakhw", rep(3, 1, 0.5, 0.05)},
                                {"bighw", rep(3, 1, 0.5, 2.0)},    {"noid", rep(1, 0, 0.0, 0.0)},
                                {"negid", rep(1, 0, -1.0, -3.0)},  {"hiid", rep(5, 5, 7.0, 0.9)}};
  std::vector<std::string> hosts{"d2", "d1", "zero", "busy", "idle", "weakhw", "bighw", "noid", "negid", "hiid"};

  std::vector<PeerCandidate> candidates() const {
    std::vector<PeerCandidate> out;
    for (const auto& h : hosts) out.push_back(build_peer_candidate(h, registry, reputations));
    return out;
  }
};

TEST_F(PeerRankingTest, KnownScores) {
  const std::map<std::string, double> expected = {
      {"d2", 0.6938888888888888},     {"d1", 0.6938888888888888},   {"zero", 0.7488888888888889},
      {"busy", 0.5800000000000001},   {"idle", 0.78},               {"weakhw", 0.5663888888888889},
      {"bighw", 0.701388888888889},   {"noid", 0.6688888888888889}, {"negid", 0.6688888888888889},
      {"hiid", 0.6738888888888889}};
  for (const auto& c : candidates()) EXPECT_EQ(candidate_score(c), expected.at(c.peer_id)) << c.peer_id;
}

TEST_F(PeerRankingTest, KnownOrder) {
  EXPECT_EQ(rank_peers(candidates(), 16),
            (std::vector<std::string>{"idle", "zero", "bighw", "d1", "d2", "hiid", "negid", "noid",
                                      "busy", "weakhw"}));
  EXPECT_EQ(rank_peers(candidates(), 2), (std::vector<std::string>{"idle", "zero"}));
  EXPECT_TRUE(rank_peers({}, 3).empty());
}

TEST_F(PeerRankingTest, CandidateFields) {
  auto busy = build_peer_candidate("busy", registry, reputations);
  EXPECT_EQ(busy.load, 1.0);
  EXPECT_EQ(busy.latency_ms, 0.0);
  EXPECT_EQ(busy.success_rate, 0.8);
  auto noid = build_peer_candidate("noid", registry, reputations);
  EXPECT_EQ(noid.identity_score, 0.0);  // the default applies only without a record
  EXPECT_EQ(noid.hardware_score, 0.7);
  EXPECT_EQ(noid.load, 0.25);
  // Keys are exact text: another spelling of the same node is not found.
  auto other = build_peer_candidate("Busy", registry, reputations);
  EXPECT_EQ(other.load, 0.25);

  NodeReputation nan_hw = rep(1, 1, 0.5, std::nan(""));
  EXPECT_EQ(build_peer_candidate("x", nullptr, &nan_hw).hardware_score, 0.7);
  NodeReputation saturating = rep(UINT64_MAX, 5, 0.5, 0.5);
  EXPECT_EQ(build_peer_candidate("x", nullptr, &saturating).success_rate, 1.0);
}

TEST_F(PeerRankingTest, OrderIsStableOnPeerIdForEqualScores) {
  std::vector<PeerCandidate> same;
  for (std::string id : {"b", "ab", "a", "abc", "B"}) same.push_back(build_peer_candidate(id, nullptr, nullptr));
  EXPECT_EQ(rank_peers(same, 9), (std::vector<std::string>{"B", "a", "ab", "abc", "b"}));
  // More than 20 candidates take the same order.
  std::vector<PeerCandidate> many;
  for (int i = 30; i > 0; --i) many.push_back(build_peer_candidate("p" + std::to_string(i), nullptr, nullptr));
  auto ranked = rank_peers(many, 30);
  EXPECT_TRUE(std::is_sorted(ranked.begin(), ranked.end()));
}

}  // namespace peer_ranking_test
}  // namespace kovra::network
