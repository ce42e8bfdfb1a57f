#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/int128.h"
#include "network/tensor_types.h"
#include "wire/pipeline.h"

namespace kovra::api {

// The verdict on one answer to a forward race.
enum class RaceAcceptOutcome { Accepted, Late, Rejected, UnknownRace };

// One open (or recently won) race.
struct RaceEntry {
  u128 dispatched_at_ms = 0;  // a winner's latency counts from here
  u128 deadline_ms = 0;       // answers after it are late; pruned at it
  std::set<std::string> candidates;
  std::optional<std::string> winner;
  std::vector<uint64_t> expected_shape;
  network::TensorDtype expected_format = network::TensorDtype::Fp16;
};

struct RaceKeyHash {
  size_t operator()(const wire::RaceKey& k) const noexcept;
};

// The forward-race bookkeeping behind AppState::race_pool: open races keyed
// by request and step, and the won results waiting for GET
// "/pipeline/pop-forward-result". Not synchronised: used only under that
// field's lock. Results are never dropped by the pool; each is handed out
// exactly once.
class RacePool {
 public:
  RacePool() = default;

  // Opens a race for `key`, replacing (and forgetting) any race under the
  // same key; results already queued for it stay queued.
  void start_race(wire::RaceKey key, std::vector<uint64_t> expected_shape,
                  network::TensorDtype expected_format, const std::vector<std::string>& candidates,
                  u128 dispatched_at_ms, u128 deadline_ms);

  // Judges one answer: no race -> UnknownRace; past the deadline or already
  // won -> Late; no candidates, a peer outside them, another shape or
  // element type -> Rejected; otherwise the peer wins, and its result
  // (latency = now - dispatch, 0 if the clock went back) is queued.
  RaceAcceptOutcome accept_response(u128 now_ms, const wire::RaceKey& key, const std::string& peer,
                                    const std::vector<uint64_t>& shape, network::TensorDtype format);

  // Removes every race whose deadline is at or before now_ms, won or not.
  void prune_expired(u128 now_ms);

  // With a key: the oldest queued result of that key, none when it has none
  // (results of other keys stay). Without: the oldest result.
  std::optional<wire::RaceResult> take_result(const std::optional<wire::RaceKey>& key);

  // The oldest result whose key has each id that is given (neither given:
  // the oldest result), removed; or, for peek_result, left in place.
  std::optional<wire::RaceResult> take_result(const std::optional<std::string>& request_id,
                                              const std::optional<std::string>& step_id);
  std::optional<wire::RaceResult> peek_result(const std::optional<std::string>& request_id,
                                              const std::optional<std::string>& step_id) const;

  size_t race_count() const { return races_.size(); }
  size_t result_count() const { return results_.size(); }
  const RaceEntry* find_race(const wire::RaceKey& key) const;

 private:
  std::deque<wire::RaceResult>::const_iterator find_result(const std::optional<std::string>& request_id,
                                                           const std::optional<std::string>& step_id) const;

  std::deque<wire::RaceResult> results_;  // oldest first
  std::unordered_map<wire::RaceKey, RaceEntry, RaceKeyHash> races_;
};

}  // namespace kovra::api
