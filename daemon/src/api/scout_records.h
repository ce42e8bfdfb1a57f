#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/int128.h"
#include "wire/node_control.h"

namespace kovra::api {

// The last (at most) ten outcomes of a scout, one bit each: the rate they
// give is all that is read of them, and a record stays a few words.
class OutcomeRing {
 public:
  static constexpr std::size_t kCapacity = 10;

  // Adds one outcome; past ten, the oldest is forgotten.
  void push(bool accepted) {
    bits_ = static_cast<uint16_t>(((bits_ << 1) | (accepted ? 1u : 0u)) & ((1u << kCapacity) - 1));
    if (count_ < kCapacity) ++count_;
  }
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  std::size_t accepted() const { return static_cast<std::size_t>(std::popcount(bits_)); }

 private:
  uint16_t bits_ = 0;
  uint8_t count_ = 0;
};

// What the node remembers of one scout's drafts. A scout is blackholed
// (ignored) while `cooldown_until_ms` lies ahead.
struct ScoutRecord {
  std::optional<u128> cooldown_until_ms;
  OutcomeRing recent_outcomes;
  std::optional<std::string> last_reason;
  uint64_t latency_ms = 0;  // last reported
  uint32_t failures = 0;
  uint32_t accepted = 0;
  u128 first_seen_ms = 0;  // when the record was made; the oldest gives way
};

// Scout peer id to record; lives behind AppState::scouts' lock.
using ScoutMap = std::unordered_map<std::string, ScoutRecord>;

inline constexpr u128 kScoutCooldownMs = 60000;
// Anyone can report an outcome for any peer id, so the map is capped: a new
// scout beyond this many makes the record made longest ago give way.
inline constexpr size_t kMaxScoutRecords = 4096;

// Records one outcome and applies the rate and latency rules; returns the
// scout's row. `p95_budget_ms` is the node's current p95 (0 turns the
// latency rule off). A new peer id beyond kMaxScoutRecords evicts the
// oldest record first. The caller holds the scouts lock.
wire::ScoutPeerStats record_scout_outcome(ScoutMap& scouts, const wire::ScoutPenaltyUpdate& update,
                                          uint64_t p95_budget_ms, u128 now);
wire::ScoutPeerStats record_scout_outcome(ScoutMap& scouts, const wire::ScoutPenaltyUpdate& update,
                                          uint64_t p95_budget_ms);

// True while the scout's cool-down runs; an expired deadline is removed.
// Creates no record. The caller holds the scouts lock.
bool is_scout_blackholed(ScoutMap& scouts, std::string_view peer_id, u128 now);
bool is_scout_blackholed(ScoutMap& scouts, std::string_view peer_id);

// The row of a stored record, changing nothing.
wire::ScoutPeerStats scout_stats_row(std::string_view peer_id, const ScoutRecord& record, u128 now);
wire::ScoutPeerStats scout_stats_row(std::string_view peer_id, const ScoutRecord& record);

}  // namespace kovra::api
