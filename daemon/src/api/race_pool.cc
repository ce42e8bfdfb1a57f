/*
 * Keeps open races in a map and won results in a queue, two stores with separate lifetimes.
 * start_race puts a race in the map, and accept_response checks an answer against it and, on the
 * first valid one, marks the winner and queues a result. From then on the result no longer depends
 * on its race: pruning or restarting the race leaves it queued until take_result removes it. The
 * lookups share find_result, which gives the oldest match.
 */
#include "api/race_pool.h"

#include <algorithm>
#include <functional>

namespace kovra::api {

// The unsigned arithmetic wraps harmlessly. Two keys with equal hashes are still told apart by the
// map's equality test.
size_t RaceKeyHash::operator()(const wire::RaceKey& k) const noexcept {
  size_t h = std::hash<std::string>()(k.request_id);
  // Mixes in the step with a separator so ("ab","c") and ("a","bc") differ.
  return h ^ (std::hash<std::string>()(k.step_id) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2));
}

void RacePool::start_race(wire::RaceKey key, std::vector<uint64_t> expected_shape,
                          network::TensorDtype expected_format, const std::vector<std::string>& candidates,
                          u128 dispatched_at_ms, u128 deadline_ms) {
  RaceEntry entry;
  entry.dispatched_at_ms = dispatched_at_ms;
  entry.deadline_ms = deadline_ms;
  entry.candidates.insert(candidates.begin(), candidates.end());
  entry.expected_shape = std::move(expected_shape);
  entry.expected_format = expected_format;
  // Overwrites the whole entry, so a winner from an earlier race under this key is cleared and
  // answers are accepted again.
  races_.insert_or_assign(std::move(key), std::move(entry));
}

RaceAcceptOutcome RacePool::accept_response(u128 now_ms, const wire::RaceKey& key, const std::string& peer,
                                            const std::vector<uint64_t>& shape, network::TensorDtype format) {
  auto it = races_.find(key);
  if (it == races_.end()) return RaceAcceptOutcome::UnknownRace;
  RaceEntry& race = it->second;
  // Tested before the peer and shape, so once a race is won even an outsider's answer is Late. An
  // answer at exactly the deadline is still in time.
  if (race.deadline_ms < now_ms || race.winner) return RaceAcceptOutcome::Late;
  if (race.candidates.empty() || !race.candidates.contains(peer)) return RaceAcceptOutcome::Rejected;
  if (shape != race.expected_shape || format != race.expected_format) return RaceAcceptOutcome::Rejected;

  // The times are unsigned, so without the test an earlier clock would wrap to a huge latency.
  u128 elapsed = now_ms > race.dispatched_at_ms ? now_ms - race.dispatched_at_ms : 0;
  race.winner = peer;
  results_.push_back(wire::RaceResult{key, peer, now_ms, static_cast<double>(elapsed)});
  return RaceAcceptOutcome::Accepted;
}

void RacePool::prune_expired(u128 now_ms) {
  std::erase_if(races_, [&](const auto& kv) { return kv.second.deadline_ms <= now_ms; });
}

std::optional<wire::RaceResult> RacePool::take_result(const std::optional<wire::RaceKey>& key) {
  if (!key) return take_result(std::nullopt, std::nullopt);
  return take_result(key->request_id, key->step_id);
}

std::deque<wire::RaceResult>::const_iterator RacePool::find_result(const std::optional<std::string>& request_id,
                                                                   const std::optional<std::string>& step_id) const {
  // A missing id matches any result. The search runs from the front, where the oldest is.
  return std::find_if(results_.begin(), results_.end(), [&](const wire::RaceResult& r) {
    return (!request_id || r.key.request_id == *request_id) && (!step_id || r.key.step_id == *step_id);
  });
}

std::optional<wire::RaceResult> RacePool::take_result(const std::optional<std::string>& request_id,
                                                      const std::optional<std::string>& step_id) {
  auto it = find_result(request_id, step_id);
  if (it == results_.end()) return std::nullopt;
  // Copied first, because the erase below invalidates the iterator.
  wire::RaceResult out = *it;
  results_.erase(it);
  return out;
}

std::optional<wire::RaceResult> RacePool::peek_result(const std::optional<std::string>& request_id,
                                                      const std::optional<std::string>& step_id) const {
  auto it = find_result(request_id, step_id);
  if (it == results_.end()) return std::nullopt;
  return *it;
}

const RaceEntry* RacePool::find_race(const wire::RaceKey& key) const {
  auto it = races_.find(key);
  // The pointer stays valid until that race is pruned; a restart under the same key changes the
  // entry it points to.
  return it == races_.end() ? nullptr : &it->second;
}

}  // namespace kovra::api
