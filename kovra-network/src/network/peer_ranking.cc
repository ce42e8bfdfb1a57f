/*
 * Turns what is known of a peer into a candidate, scores it as a weighted sum and sorts by that
 * score. A missing record leaves the candidate's default values in place, so an unknown peer is
 * still ranked. Equal scores fall back to the peer id, so the resulting list does not depend on
 * the input order.
 */
#include "network/peer_ranking.h"

#include <bit>
#include <cmath>
#include <limits>

namespace kovra::network {
namespace {

double clamp(double x, double lo, double hi) {
  if (x < lo) return lo;
  if (x > hi) return hi;
  return x;  // NaN passes through, as in the comparison-based definition
}

// Maps a double to an integer key whose signed order is the IEEE total order.
int64_t total_order_key(double d) {
  int64_t bits = std::bit_cast<int64_t>(d);
  // For a negative double the mask is the low 63 bits, which reverses the order of magnitudes;
  // others are unchanged. Thus -0.0 becomes -1, just below +0.0 at 0.
  return bits ^ static_cast<int64_t>(static_cast<uint64_t>(bits >> 63) >> 1);
}

}  // namespace

PeerCandidate build_peer_candidate(std::string_view peer_id, const NodeLoad* registry_entry,
                                   const NodeReputation* reputation) {
  PeerCandidate c;
  c.peer_id = std::string(peer_id);
  if (registry_entry != nullptr) {
    // A queue of 16 gives 0.25, and 64 or more gives 1.0.
    c.load = std::min(static_cast<double>(registry_entry->queue_depth) / 64.0, 1.0);
    c.latency_ms = static_cast<double>(registry_entry->node_latency_ms);
  }
  if (reputation != nullptr) {
    uint64_t total = reputation->success_count + reputation->failure_count;
    // A wrapped sum is smaller than its parts and would give a rate above 1, or look like no
    // history at all if it wrapped to 0.
    if (total < reputation->success_count) total = std::numeric_limits<uint64_t>::max();
    c.success_rate = total == 0 ? 1.0
                                : static_cast<double>(reputation->success_count) /
                                      static_cast<double>(total);
    c.identity_score = reputation->identity_score;
    c.hardware_score =
        reputation->hardware_capability_score > 0 ? reputation->hardware_capability_score : 0.7;
  }
  return c;
}

double candidate_score(const PeerCandidate& c) {
  const double success = 0.25 * clamp(c.success_rate, 0, 1);
  const double load = 0.30 * clamp(1 - c.load, 0, 1);
  // Halves at 200 ms: 0 ms earns 0.20 and 200 ms earns 0.10.
  const double latency = 0.20 * clamp(1 / (1 + std::fmax(c.latency_ms, 0.0) / 200), 0, 1);
  const double hardware = 0.15 * clamp(c.hardware_score, 0.1, 1);
  const double identity = 0.10 * clamp(c.identity_score, 0, 1);
  // Floating-point addition depends on grouping, and scores are compared bit by bit, so regrouping
  // could change the ranking.
  return (((load + latency) + success) + hardware) + identity;
}

bool compare_peer_candidates(const PeerCandidate& a, const PeerCandidate& b) {
  const double sa = candidate_score(a);
  const double sb = candidate_score(b);
  // Comparing bits instead of values keeps the sort order consistent even when a score is NaN.
  if (std::bit_cast<uint64_t>(sa) != std::bit_cast<uint64_t>(sb)) {
    return total_order_key(sa) > total_order_key(sb);
  }
  return a.peer_id < b.peer_id;
}

std::vector<std::string> rank_peers(std::vector<PeerCandidate> candidates, size_t limit) {
  std::stable_sort(candidates.begin(), candidates.end(), compare_peer_candidates);
  if (candidates.size() > limit) candidates.resize(limit);
  std::vector<std::string> ids;
  ids.reserve(candidates.size());
  for (auto& c : candidates) ids.push_back(std::move(c.peer_id));
  return ids;
}

}  // namespace kovra::network
