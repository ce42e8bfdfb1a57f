#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "inference/kovra_engine.h"

// Token generation on the loaded engine. None of these takes a lock: the
// caller holds the engine lock from tokenization to the last piece, and the
// engine's context (eval appends; the first eval after a tokenize starts
// afresh) carries the state between the calls of one request.
namespace kovra::inference {

inline constexpr int32_t kEndOfTextId = 128001;
inline constexpr int32_t kEndOfTurnId = 128009;
// Capacity of every logits read.
inline constexpr uint32_t kLogitsCapacity = 128256;
// A draft token that is not the top one is accepted when its logit is less
// than this below the top logit.
inline constexpr float kAcceptanceMargin = 1.0f;

// Receives each generated piece in order, as the engine rendered it.
using PieceSink = std::function<void(std::string_view piece)>;

struct Argmax {
  uint32_t index = 0;
  float logit = 0;
};

// The first strictly greatest entry, scanning from index 0 with a best of
// minus infinity: ties go to the lowest index, NaN never wins, and a vector
// with nothing above minus infinity (or none at all) gives index 0 with
// logit minus infinity. Leaves a zero in every float it read, so the
// engine's reused logits buffer is ready for the next step without a
// separate fill (the scan is bound by its chain of compares; the stores
// cost nothing).
Argmax take_argmax(std::span<float> logits);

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
// returned last, then takes the next step.
class GreedySteps {
 public:
  GreedySteps(KovraEngine& engine, uint32_t budget) : engine_(engine), budget_(budget) {}

  // The next piece, or none once the budget, a stop id or an engine
  // failure ended generation (and from then on).
  std::optional<std::string> next();
  uint32_t emitted() const { return emitted_; }

 private:
  KovraEngine& engine_;
  uint32_t budget_;
  uint32_t emitted_ = 0;
  std::optional<int32_t> pending_eval_;
  bool ended_ = false;
};

struct DraftVerification {
  bool rejected = false;      // a draft token failed the acceptance test
  uint64_t rejected_at = 0;   // its index = accepted count; only when rejected
  std::vector<int32_t> accepted_tokens;
  std::string accepted_text;  // the accepted tokens' pieces, concatenated
  // An engine call failed: the engine's context no longer holds the prompt
  // followed by the accepted tokens, so generation must not continue there.
  bool engine_failed = false;
};

// Checks a scout's draft token by token against the local model. The
// prompt is evaluated first; each draft token is then judged on the logits
// of the prompt plus the tokens accepted before it, and evaluated once
// accepted. So on return (unless engine_failed) the engine's context is the
// prompt followed by accepted_tokens, ready for continue_greedy. Stops at
// the first rejected token; later ones are never examined. Never fails:
// engine failures only shorten the result.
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
