/*
 * Takes a scout's draft through its bound checks, files it under its work id and passes copies to
 * two consumers: the work results queue and the channel that a waiting chat completion reads. The
 * filing decides what follows: a submission that gets a claim from draft_results is queued and
 * offered, while a repeat just earns its scout a success. The waiting side polls the shared
 * receiver until a wall-clock deadline. The remaining functions book time-outs on the cool-down
 * breaker and verified outcomes in the scout records.
 */
#include "api/generation/scout_drafts.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/reputation_updates.h"
#include "api/scout_records.h"
#include "api/text_bounds.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/white_space.h"
#include "inference/scout_cooldown.h"
#include "metrics/latency_histogram.h"

namespace kovra::inference {
namespace {

constexpr const char* kDraftsLogTarget = "kovra_daemon";
constexpr size_t kWorkResultsKept = 2048;
// Also the longest turn one waiter takes on the shared receiver, since the receiver's lock is held
// during a poll.
constexpr auto kDraftPoll = std::chrono::milliseconds(100);

// Gathers the magnitude in 64 bits and gives up once it passes 2147483648, so a digit run of
// whatever length can't overflow. The sign is applied last: "-2147483648" then fits, while
// "2147483648" gets through the loop and fails the final range check.
std::optional<int32_t> parse_i32(std::string_view word) {
  bool negative = false;
  if (!word.empty() && (word.front() == '+' || word.front() == '-')) {
    negative = word.front() == '-';
    word.remove_prefix(1);
  }
  // Catches a bare sign too: "+" is empty once its sign has been removed.
  if (word.empty()) return std::nullopt;
  int64_t value = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > static_cast<int64_t>(std::numeric_limits<int32_t>::max()) + 1) return std::nullopt;
  }
  if (negative) value = -value;
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) return std::nullopt;
  return static_cast<int32_t>(value);
}

json::JsonValue answer(bool ok, const std::string& detail) { return json::json_object({{"detail", detail}, {"ok", ok}}); }

}  // namespace

std::vector<int32_t> parse_draft_token_ids(std::span<const std::string_view> words) {
  std::vector<int32_t> ids;
  for (std::string_view word : words) {
    if (auto id = parse_i32(word)) ids.push_back(*id);
  }
  return ids;
}

// 1.5 gives 1500. The range checks come before the cast because converting a NaN or an
// out-of-range double to an integer is undefined behaviour.
u128 submission_time_ms(double timestamp_s) {
  const double ms = timestamp_s * 1000.0;
  if (!(ms > 0)) return 0;  // negative, zero and NaN
  // 2^128 as a double; anything at or above it saturates.
  if (ms >= 340282366920938463463374607431768211456.0) return ~static_cast<u128>(0);
  return static_cast<u128>(ms);
}

boost::asio::awaitable<json::JsonValue> deliver_scout_draft(api::AppState state,
                                                            wire::DraftResultSubmission submission) {
  // Before anything else: both ids become keys of stores (the reputation
  // file among them), so an overlong one is refused before it is kept.
  if (auto too_long = api::text_too_long({{"work_id", submission.work_id, api::kMaxIdTextBytes},
                                          {"scout_id", submission.scout_id, api::kMaxIdTextBytes}})) {
    co_return answer(false, *too_long);
  }
  const bool work_blank = is_blank(submission.work_id);
  const bool scout_blank = is_blank(submission.scout_id);
  if (work_blank || scout_blank) {
    metrics::raise(state.metrics->task_failures_total);
    // A blank work id still counts against the scout that sent it; with a blank scout id there is
    // no one to book the failure for.
    if (!scout_blank) co_await api::record_reputation_failure(state, submission.scout_id);
    co_return answer(false, "work_id and scout_id are required");
  }
  // Checked before the text is split: each word becomes a string of its
  // own, held in several places, so an unchecked 2 MiB draft of one-letter
  // words costs far more than its size.
  if (submission.draft_text.size() > kMaxDraftBytes) {
    co_return answer(false, "draft_text too large: at most " + std::to_string(kMaxDraftBytes) + " bytes");
  }
  const std::vector<std::string_view> words = split_white_space(submission.draft_text);
  if (words.size() > kMaxDraftTokens) {
    co_return answer(false, "draft_text has too many tokens: at most " + std::to_string(kMaxDraftTokens));
  }
  // A submission without a timestamp is dated by this node's clock.
  const u128 created_at_ms = submission.timestamp ? submission_time_ms(*submission.timestamp) : now_ms();
  wire::WorkResponse response{submission.work_id, submission.scout_id,
                              std::vector<std::string>(words.begin(), words.end()), 0.0f, created_at_ms};

  // Stays null when the work id already has a filed draft. The response is passed by name and not
  // moved, because the queue push further down still needs it.
  std::shared_ptr<api::DraftClaim> claim;
  {
    auto filed = co_await state.draft_results->lock();
    claim = filed->insert(submission.work_id, response);
  }
  if (claim == nullptr) {
    // Idempotent for the scout, but the answer still counts as served.
    co_await api::record_reputation_success(state, submission.scout_id, 0.0);
    co_return answer(true, "duplicate draft ignored (idempotent)");
  }

  // Counts words, not parsed ids: "12 x +7" adds 3 although "x" is no token id.
  metrics::raise(state.metrics->tokens_offloaded_to_scouts_total, words.size());
  {
    auto results = co_await state.work_results->lock();
    results->push(std::move(response), kWorkResultsKept, std::move(claim));
  }
  co_await api::record_reputation_success(state, submission.scout_id, 0.0);

  // The words are views into submission.draft_text, which the by-value parameter keeps in the
  // coroutine frame across the awaits above.
  ScoutDraft draft{submission.work_id, submission.scout_id, parse_draft_token_ids(words), created_at_ms, 0};
  // Growth by push_back can leave spare capacity, which would be held for as long as the draft
  // sits in the channel.
  draft.token_ids.shrink_to_fit();
  auto sent = state.draft_tx.try_send(std::move(draft));
  if (!sent.ok()) {
    log::warn(kDraftsLogTarget, "failed to send scout draft to channel: " + std::string(sent.error_text()));
  }
  co_return answer(true, "draft queued");
}

boost::asio::awaitable<std::optional<ScoutDraft>> wait_for_scout_draft(const api::AppState& state,
                                                                       std::string work_id, uint64_t timeout_ms) {
  // A poll isn't shortened to the time left, so the return can come up to about one poll late:
  // with 150 ms, the second 100 ms poll ends near 200.
  const u128 deadline = now_ms() + timeout_ms;
  while (now_ms() < deadline) {
    std::optional<ScoutDraft> kept;
    {
      auto receiver = co_await state.draft_rx->lock();
      std::optional<ScoutDraft> draft = co_await receiver->receive_for(kDraftPoll);
      // A draft for another work id is dropped here: drafts are not
      // addressed, and nobody else will look at it again.
      if (draft && draft->work_id == work_id) kept = std::move(draft);
    }
    if (kept) co_return kept;
    // Yields with the receiver unlocked, so that another waiting completion can take its turn
    // before this one asks for the lock again.
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  }
  log::debug(kDraftsLogTarget, "scout draft timeout for work_id: " + work_id);
  co_return std::nullopt;
}

boost::asio::awaitable<bool> register_scout_timeout(const api::AppState& state, const ScoutSettings& settings) {
  bool in_cooldown = false;
  {
    auto cooldown = co_await state.scout_cooldown->lock();
    const u128 now = now_ms();
    // Recorded before the comparison below, so a cool-down started by this very time-out is
    // already reported as running.
    record_scout_timeout(*cooldown, settings, now);
    in_cooldown = now < cooldown->cooldown_until_ms;
  }
  if (in_cooldown) log::warn(kDraftsLogTarget, "scout in cooldown period, falling back to local generation");
  co_return in_cooldown;
}

boost::asio::awaitable<void> report_draft_outcome(const api::AppState& state, std::string scout_id,
                                                  const DraftVerification& verification, uint64_t latency_ms) {
  // Read before the scouts lock is taken, which keeps the percentile work outside the locked part.
  const uint64_t budget = metrics::latency_percentiles(*state.latency_histogram).p95;
  wire::ScoutPenaltyUpdate update;
  update.peer_id = std::move(scout_id);
  update.accepted = !verification.rejected;
  update.probability_bound = 0.0;
  update.latency_ms = latency_ms;
  if (verification.rejected) update.reason = "Rejected at token " + std::to_string(verification.rejected_at);
  auto scouts = co_await state.scouts->lock();
  api::record_scout_outcome(*scouts, update, budget);
}

boost::asio::awaitable<void> clear_scout_timeouts(const api::AppState& state) {
  auto cooldown = co_await state.scout_cooldown->lock();
  cooldown->consecutive_timeouts = 0;
}

}  // namespace kovra::inference
