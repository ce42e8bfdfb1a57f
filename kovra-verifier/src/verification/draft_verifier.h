#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

// Speculative decoding's check: a scout proposes draft tokens, and the
// local model accepts them one by one while each stays close enough to
// what the model itself would have chosen.
namespace kovra::verification {

// A draft token that is not the top one is accepted when its logit is less
// than this below the top logit.
inline constexpr float kAcceptanceMargin = 1.0f;

// What verification needs of a model holding one token context. The engine
// binding implements it; the caller holds whatever lock the model needs for
// the whole verification.
class DraftModel {
 public:
  virtual ~DraftModel() = default;
  // Appends `tokens` to the context and evaluates them; false on failure.
  virtual bool eval(std::span<const int32_t> tokens) = 0;
  // The logits after the context, or none when the read failed or gave
  // nothing. The span stays valid until the next call on the model.
  virtual std::optional<std::span<float>> read_logits() = 0;
  // Called once every float of the last read_logits span was set to zero,
  // so the model may skip clearing its buffer before the next read.
  virtual void logits_cleared() = 0;
  // The token's text. Never fails.
  virtual std::string token_to_piece(int32_t token) = 0;
};

struct DraftVerification {
  bool rejected = false;      // a draft token failed the acceptance test
  uint64_t rejected_at = 0;   // its index = accepted count; only when rejected
  std::vector<int32_t> accepted_tokens;
  std::string accepted_text;  // the accepted tokens' pieces, concatenated
  // A model call failed: the context no longer holds the prompt followed
  // by the accepted tokens, so generation must not continue there.
  bool engine_failed = false;
};

// Checks `draft` token by token against `model`. The prompt is evaluated
// first; each draft token is then judged on the logits of the prompt plus
// the tokens accepted before it, and evaluated once accepted. So on return
// (unless engine_failed) the model's context is the prompt followed by
// accepted_tokens, ready for generation to continue. Stops at the first
// rejected token; later ones are never examined. Never fails: model
// failures only shorten the result.
DraftVerification verify_draft(DraftModel& model, std::span<const int32_t> prompt_tokens,
                               std::span<const int32_t> draft);

}  // namespace kovra::verification
