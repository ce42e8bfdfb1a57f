#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api/app_state.h"
#include "inference/generation.h"
#include "inference/scout_settings.h"
#include "codec/json/value.h"
#include "wire/work.h"

// Both ends of the scout draft exchange on the node that serves a chat
// completion: the draft routes deliver, the speculative chat paths wait.
namespace kovra::inference {

// The words that read as decimal signed 32-bit integers (one optional "+"
// or "-", digits only, in range), in order; other words are skipped.
std::vector<int32_t> parse_draft_token_ids(std::span<const std::string_view> words);

// Bounds of one draft; a draft beyond them is refused before anything is
// filed. Honest drafts hold a few hundred tokens.
inline constexpr size_t kMaxDraftBytes = 256 * 1024;
inline constexpr size_t kMaxDraftTokens = 8192;

// A scout's submission. The first draft per work id is filed in
// draft_results, queued on work_results (kept at 2048, oldest dropped) for
// GET "/pop-result" with the claim of its filed entry (so it is handed out
// once; a draft handed out makes room for the next of its work id), and
// offered to the waiting chat completion on
// draft_tx. Answers (status 200 in every case):
//   {"detail":"work_id too long: at most 128 bytes","ok":false} (or
//     scout_id; nothing is recorded, reputation included)
//   {"detail":"work_id and scout_id are required","ok":false}
//   {"detail":"draft_text too large: at most 262144 bytes","ok":false}
//   {"detail":"draft_text has too many tokens: at most 8192","ok":false}
//   {"detail":"duplicate draft ignored (idempotent)","ok":true}
//   {"detail":"draft queued","ok":true}
// The offer never waits: a full or closed channel logs WARN "failed to
// send scout draft to channel: <why>" and drops that copy; the filed and
// queued ones stay. No lock is held across the offer or across a
// reputation update.
boost::asio::awaitable<json::JsonValue> deliver_scout_draft(api::AppState state, wire::DraftResultSubmission submission);

// Waits until now + timeout_ms (wall clock) for the draft of `work_id`,
// polling the shared receiver in turns of at most 100 ms; drafts for other
// work ids that it receives are dropped. At the deadline logs DEBUG "scout
// draft timeout for work_id: <id>" and returns none. A timeout of 0
// returns at once without a poll.
boost::asio::awaitable<std::optional<ScoutDraft>> wait_for_scout_draft(const api::AppState& state,
                                                                       std::string work_id, uint64_t timeout_ms);

// One more time-out on the breaker; true (with WARN "scout in cooldown
// period, falling back to local generation") while the cool-down runs.
boost::asio::awaitable<bool> register_scout_timeout(const api::AppState& state, const ScoutSettings& settings);

// Books the verified draft in the scout records, with the node's p95
// latency as the budget: accepted unless rejected ("Rejected at token <k>").
boost::asio::awaitable<void> report_draft_outcome(const api::AppState& state, std::string scout_id,
                                                  const DraftVerification& verification, uint64_t latency_ms);

// A draft arrived: the consecutive time-outs start again from 0 (a running
// cool-down runs out on its own).
boost::asio::awaitable<void> clear_scout_timeouts(const api::AppState& state);

// Milliseconds since the Unix epoch as u128 seconds-times-1000 from a
// submission's `timestamp` in seconds: fraction dropped, negative or NaN
// 0, too large the largest value.
u128 submission_time_ms(double timestamp_s);

}  // namespace kovra::inference
