#include "inference/generation.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace kovra::inference {
namespace {

constexpr float kMinusInfinity = -std::numeric_limits<float>::infinity();

bool is_stop_id(uint32_t id) { return id == kEndOfTextId || id == kEndOfTurnId; }

// Whether draft token `token`, whose logit is `reference` (minus infinity
// outside the logits), passes against the top logit.
bool accepts(const Argmax& top, int32_t token, float reference) {
  if (token >= 0 && static_cast<uint32_t>(token) == top.index) return true;
  // A NaN difference compares false and so rejects.
  const float gap = top.logit - reference;
  return gap < kAcceptanceMargin;
}

}  // namespace

Argmax take_argmax(std::span<float> logits) {
  Argmax best{0, kMinusInfinity};
  for (size_t i = 0; i < logits.size(); ++i) {
    const float logit = logits[i];
    logits[i] = 0.0f;
    if (logit > best.logit) best = Argmax{static_cast<uint32_t>(i), logit};
  }
  return best;
}

void generate_greedy(KovraEngine& engine, std::span<const int32_t> prompt_tokens, uint32_t budget,
                     const PieceSink& sink) {
  if (!engine.eval(prompt_tokens).ok()) return;
  continue_greedy(engine, budget, sink);
}

std::optional<std::string> GreedySteps::next() {
  if (ended_) return std::nullopt;
  if (pending_eval_) {
    const int32_t token = *std::exchange(pending_eval_, std::nullopt);
    if (!engine_.eval(std::span<const int32_t>(&token, 1)).ok()) ended_ = true;
  }
  if (ended_ || emitted_ >= budget_) {
    ended_ = true;
    return std::nullopt;
  }
  auto logits = engine_.read_logits(kLogitsCapacity);
  if (!logits.ok()) {
    ended_ = true;
    return std::nullopt;
  }
  const uint32_t id = take_argmax(logits.value()).index;
  engine_.logits_cleared();
  if (is_stop_id(id)) {
    ended_ = true;
    return std::nullopt;
  }
  const auto token = static_cast<int32_t>(id);
  pending_eval_ = token;
  ++emitted_;
  return engine_.token_to_piece(token);
}

uint32_t continue_greedy(KovraEngine& engine, uint32_t budget, const PieceSink& sink) {
  GreedySteps steps(engine, budget);
  while (std::optional<std::string> piece = steps.next()) sink(*piece);
  return steps.emitted();
}

DraftVerification verify_scout_draft(KovraEngine& engine, std::span<const int32_t> prompt_tokens,
                                     std::span<const int32_t> draft) {
  DraftVerification result;
  if (!engine.eval(prompt_tokens).ok()) {
    result.engine_failed = true;
    return result;
  }
  for (size_t k = 0; k < draft.size(); ++k) {
    const int32_t token = draft[k];
    auto logits = engine.read_logits(kLogitsCapacity);
    if (!logits.ok()) {
      result.engine_failed = true;
      break;
    }
    const std::span<float> values = logits.value();
    const float reference =
        token >= 0 && static_cast<size_t>(token) < values.size() ? values[static_cast<size_t>(token)] : kMinusInfinity;
    const Argmax top = take_argmax(values);
    engine.logits_cleared();
    if (!accepts(top, token, reference)) {
      result.rejected = true;
      result.rejected_at = k;
      break;
    }
    result.accepted_text += engine.token_to_piece(token);
    result.accepted_tokens.push_back(token);
    if (!engine.eval(std::span<const int32_t>(&token, 1)).ok()) {
      result.engine_failed = true;
      break;
    }
  }
  return result;
}

DraftVerification generate_speculative(KovraEngine& engine, std::span<const int32_t> prompt_tokens,
                                       std::span<const int32_t> draft, uint32_t budget,
                                       const PieceSink& sink) {
  const auto within_budget = draft.first(std::min<size_t>(draft.size(), budget));
  DraftVerification verification = verify_scout_draft(engine, prompt_tokens, within_budget);
  if (!verification.accepted_text.empty()) sink(verification.accepted_text);
  if (verification.engine_failed) return verification;
  const auto used = static_cast<uint32_t>(verification.accepted_tokens.size());
  continue_greedy(engine, budget - used, sink);
  return verification;
}

}  // namespace kovra::inference
