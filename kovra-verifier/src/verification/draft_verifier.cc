/*
 * Evaluates the prompt, then walks the draft: read the logits, judge the token against the top
 * entry, and if it passes, record it and evaluate it so that the next read sees the longer
 * context. A rejection or a failed model call ends the walk with what was accepted so far.
 */
#include "verification/draft_verifier.h"

#include <limits>

#include "verification/argmax.h"

namespace kovra::verification {
namespace {

constexpr float kMinusInfinity = -std::numeric_limits<float>::infinity();

// Whether draft token `token`, whose logit is `reference` (minus infinity
// outside the logits), passes against the top logit.
bool accepts(const Argmax& top, int32_t token, float reference) {
  if (token >= 0 && static_cast<uint32_t>(token) == top.index) return true;
  // A NaN difference compares false and so rejects.
  const float gap = top.logit - reference;
  return gap < kAcceptanceMargin;
}

}  // namespace

DraftVerification verify_draft(DraftModel& model, std::span<const int32_t> prompt_tokens,
                               std::span<const int32_t> draft) {
  DraftVerification result;
  if (!model.eval(prompt_tokens)) {
    result.engine_failed = true;
    return result;
  }
  for (size_t k = 0; k < draft.size(); ++k) {
    const int32_t token = draft[k];
    std::optional<std::span<float>> logits = model.read_logits();
    if (!logits) {
      result.engine_failed = true;
      break;
    }
    const std::span<float> values = *logits;
    // Must be fetched before take_argmax, which zeroes the buffer; afterwards the token's logit
    // would read 0.
    const float reference =
        token >= 0 && static_cast<size_t>(token) < values.size() ? values[static_cast<size_t>(token)] : kMinusInfinity;
    const Argmax top = take_argmax(values);
    model.logits_cleared();
    if (!accepts(top, token, reference)) {
      result.rejected = true;
      result.rejected_at = k;
      break;
    }
    result.accepted_text += model.token_to_piece(token);
    result.accepted_tokens.push_back(token);
    // The token is already recorded, so if this call fails it stays in accepted_tokens while
    // engine_failed is set.
    if (!model.eval(std::span<const int32_t>(&token, 1))) {
      result.engine_failed = true;
      break;
    }
  }
  return result;
}

}  // namespace kovra::verification
