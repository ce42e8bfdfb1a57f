#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "inference/kovra_engine.h"
#include "verification/argmax.h"
#include "verification/draft_verifier.h"

// Token generation on the loaded engine. None of these takes a lock: the
// caller holds the engine lock from tokenization to the last piece, and the
// engine's context (eval appends; the first eval after a tokenize starts
// afresh) carries the state between the calls of one request.
namespace kovra::inference {

inline constexpr int32_t kEndOfTextId = 128001;
inline constexpr int32_t kEndOfTurnId = 128009;
// Capacity of every logits read.
inline constexpr uint32_t kLogitsCapacity = 128256;

// The most bytes of generated text one answer takes, whatever its token
// budget: a piece that would pass them ends generation as a spent budget
// does. Honest answers stay far below (262,144 tokens of 4 bytes).
inline constexpr size_t kMaxAnswerBytes = 1024 * 1024;

// Receives each generated piece in order, as the engine rendered it.
using PieceSink = std::function<void(std::string_view piece)>;

// The argmax scan and the draft check are the verifier's; greedy steps and
// speculative answers use them under the names the node has always used.
using verification::Argmax;
using verification::DraftVerification;
using verification::take_argmax;

// Evaluates the prompt, then continue_greedy. A failed prompt evaluation
// generates nothing. A budget of 0 still evaluates the prompt.
void generate_greedy(KovraEngine& engine, std::span<const int32_t> prompt_tokens, uint32_t budget,
                     const PieceSink& sink);

// Up to `budget` greedy steps from the engine's current context: the top
// id of the logits, ending on kEndOfTextId / kEndOfTurnId (neither emitted
// nor evaluated); its piece goes to `sink`, then the id is evaluated. Ends
// quietly on a failed logits read or eval; pieces already handed on stay.
// Returns the number of pieces emitted.
uint32_t continue_greedy(KovraEngine& engine, uint32_t budget, const PieceSink& sink);

// continue_greedy one piece at a time, for callers that hand each piece
// on before the next step may run (a streamed answer waits until the
// client has taken a chunk). next() first evaluates the id of the piece it
// returned last, then takes the next step. Its pieces together hold at most
// `max_bytes`: the piece that would pass them is not returned and ends
// generation, as the budget does.
class GreedySteps {
 public:
  GreedySteps(KovraEngine& engine, uint32_t budget, size_t max_bytes = SIZE_MAX)
      : engine_(engine), budget_(budget), bytes_left_(max_bytes) {}

  // The next piece, or none once the budget, the byte bound, a stop id or
  // an engine failure ended generation (and from then on).
  std::optional<std::string> next();
  uint32_t emitted() const { return emitted_; }
  // The id of the piece returned last while it is not yet evaluated (the
  // next call evaluates it first), so that a caller who rebuilds the
  // engine's context knows every id it must hold.
  std::optional<int32_t> unevaluated() const { return pending_eval_; }
  // The caller has evaluated that id itself, rebuilding the context: the
  // next call goes straight to its step.
  void mark_evaluated() { pending_eval_.reset(); }

 private:
  KovraEngine& engine_;
  uint32_t budget_;
  size_t bytes_left_;
  uint32_t emitted_ = 0;
  std::optional<int32_t> pending_eval_;
  bool ended_ = false;
};

// verification::verify_draft on the loaded engine: on return (unless
// engine_failed) the engine's context is the prompt followed by
// accepted_tokens, ready for continue_greedy. Never fails: engine failures
// only shorten the result.
DraftVerification verify_scout_draft(KovraEngine& engine, std::span<const int32_t> prompt_tokens,
                                     std::span<const int32_t> draft);

// The speculative answer: verify_scout_draft on at most `budget` draft
// tokens, the accepted text to `sink` as one piece (when not empty), then
// greedy generation continued after the accepted tokens with the budget
// they leave. Nothing is generated after an engine failure.
DraftVerification generate_speculative(KovraEngine& engine, std::span<const int32_t> prompt_tokens,
                                       std::span<const int32_t> draft, uint32_t budget,
                                       const PieceSink& sink);

}  // namespace kovra::inference
