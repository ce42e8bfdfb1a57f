/*
 * Turns reported scout outcomes into per-scout records and decides from them which scouts are
 * ignored for a while. An outcome finds or makes its record, enters the ring and the counters, and
 * then meets the rate rule and the latency rule, either of which can set the cool-down deadline.
 * Rows are computed from the record on demand, so rate and score are not stored. The map is shared
 * state with no locking here.
 */
#include "api/scout_records.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/clock.h"

namespace kovra::api {
namespace {

float success_rate(const ScoutRecord& r) {
  if (r.recent_outcomes.empty()) return 1.0f;
  return static_cast<float>(r.recent_outcomes.accepted()) / static_cast<float>(r.recent_outcomes.size());
}

// Rounds to the nearest whole percent, halves away from zero: 2 of 3 accepted gives 67.
int32_t score_of(float rate) {
  float scaled = rate * 100.0f;
  if (std::isnan(scaled)) return 0;
  return static_cast<int32_t>(std::round(scaled));
}

uint32_t saturating_inc(uint32_t v) { return v == std::numeric_limits<uint32_t>::max() ? v : v + 1; }

wire::ScoutPeerStats row(std::string_view peer_id, const ScoutRecord& r, bool blackholed) {
  wire::ScoutPeerStats s;
  s.peer_id = std::string(peer_id);
  float rate = success_rate(r);
  s.score = score_of(rate);
  s.success_rate = rate;
  s.failures = r.failures;
  s.accepted = r.accepted;
  s.blackholed = blackholed;
  s.p95_latency_ms = r.latency_ms;
  s.last_reason = r.last_reason;
  return s;
}

// The record of peer_id, made (and the oldest evicted at the cap) when new.
ScoutRecord& record_of(ScoutMap& scouts, const std::string& peer_id, u128 now) {
  // A known scout keeps its first_seen_ms, so reporting again does not save it from eviction.
  if (auto it = scouts.find(peer_id); it != scouts.end()) return it->second;
  if (scouts.size() >= kMaxScoutRecords) {
    auto oldest = std::min_element(scouts.begin(), scouts.end(), [](const auto& a, const auto& b) {
      return a.second.first_seen_ms < b.second.first_seen_ms;
    });
    // Erasing comes before the insert, so the map never passes the cap and the newcomer cannot be
    // the one chosen. The evicted scout's cool-down goes with it.
    scouts.erase(oldest);
  }
  ScoutRecord& r = scouts[peer_id];
  r.first_seen_ms = now;
  return r;
}

uint64_t latency_limit(uint64_t p95) {
  double limit = static_cast<double>(p95) * 1.5;
  // Converting a double of 2^64 or more to uint64_t is undefined, hence the clamp. Fractions are
  // cut: a p95 of 5 gives 7.
  if (limit >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(limit);
}

}  // namespace

wire::ScoutPeerStats record_scout_outcome(ScoutMap& scouts, const wire::ScoutPenaltyUpdate& update,
                                          uint64_t p95_budget_ms, u128 now) {
  ScoutRecord& r = record_of(scouts, update.peer_id, now);
  if (update.latency_ms) r.latency_ms = *update.latency_ms;
  // Taken before the rate rule can set a deadline, so both rules may fire on one outcome, the
  // latency text then replacing the reason. During a running cool-down the latency rule neither
  // extends it nor rewrites the reason.
  bool was_clear = !r.cooldown_until_ms || *r.cooldown_until_ms <= now;
  r.recent_outcomes.push(update.accepted);
  if (update.accepted) {
    r.accepted = saturating_inc(r.accepted);
  } else {
    r.failures = saturating_inc(r.failures);
    if (update.reason) r.last_reason = update.reason;
  }
  // Not tied to was_clear: each further outcome that leaves the rate below 0.55 restarts the full
  // cool-down.
  if (r.recent_outcomes.size() > 4 && success_rate(r) < 0.55f) r.cooldown_until_ms = now + kScoutCooldownMs;
  if (was_clear && p95_budget_ms != 0 && r.latency_ms > latency_limit(p95_budget_ms)) {
    r.cooldown_until_ms = now + kScoutCooldownMs;
    r.last_reason = "High latency: " + std::to_string(r.latency_ms) + "ms (P95: " + std::to_string(p95_budget_ms) + "ms)";
  }
  bool blackholed = r.cooldown_until_ms && *r.cooldown_until_ms > now;
  if (!blackholed) r.cooldown_until_ms.reset();
  return row(update.peer_id, r, blackholed);
}

wire::ScoutPeerStats record_scout_outcome(ScoutMap& scouts, const wire::ScoutPenaltyUpdate& update,
                                          uint64_t p95_budget_ms) {
  return record_scout_outcome(scouts, update, p95_budget_ms, now_ms());
}

bool is_scout_blackholed(ScoutMap& scouts, std::string_view peer_id, u128 now) {
  auto it = scouts.find(std::string(peer_id));
  if (it == scouts.end() || !it->second.cooldown_until_ms) return false;
  if (now < *it->second.cooldown_until_ms) return true;
  it->second.cooldown_until_ms.reset();
  return false;
}

bool is_scout_blackholed(ScoutMap& scouts, std::string_view peer_id) {
  return is_scout_blackholed(scouts, peer_id, now_ms());
}

wire::ScoutPeerStats scout_stats_row(std::string_view peer_id, const ScoutRecord& record, u128 now) {
  return row(peer_id, record, record.cooldown_until_ms && *record.cooldown_until_ms > now);
}

wire::ScoutPeerStats scout_stats_row(std::string_view peer_id, const ScoutRecord& record) {
  return scout_stats_row(peer_id, record, now_ms());
}

}  // namespace kovra::api
