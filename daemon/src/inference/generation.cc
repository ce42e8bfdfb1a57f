/*
 * Produces answer text from the engine's context one greedy step at a time. A step reads logits,
 * takes the top id, renders its piece and leaves the id pending, and the following step evaluates
 * it. The functions for whole answers loop over those steps, and the speculative one first lets
 * the verifier move the context past the accepted draft. The engine's context carries the state
 * between them, so evaluations must happen in exactly this order.
 */
#include "inference/generation.h"

#include <algorithm>
#include <utility>

namespace kovra::inference {
namespace {

bool is_stop_id(uint32_t id) { return id == kEndOfTextId || id == kEndOfTurnId; }

// The engine as the verifier sees it: every logits read asks for the full
// vocabulary.
class EngineDraftModel final : public verification::DraftModel {
 public:
  explicit EngineDraftModel(KovraEngine& engine) : engine_(engine) {}
  bool eval(std::span<const int32_t> tokens) override { return engine_.eval(tokens).ok(); }
  std::optional<std::span<float>> read_logits() override {
    auto logits = engine_.read_logits(kLogitsCapacity);
    if (!logits.ok()) return std::nullopt;
    return logits.value();
  }
  void logits_cleared() override { engine_.logits_cleared(); }
  std::string token_to_piece(int32_t token) override { return engine_.token_to_piece(token); }

 private:
  KovraEngine& engine_;
};

}  // namespace

void generate_greedy(KovraEngine& engine, std::span<const int32_t> prompt_tokens, uint32_t budget,
                     const PieceSink& sink) {
  if (!engine.eval(prompt_tokens).ok()) return;
  continue_greedy(engine, budget, sink);
}

std::optional<std::string> GreedySteps::next() {
  if (ended_) return std::nullopt;
  if (pending_eval_) {
    // The pending id is emptied before the eval, so a failed one is never tried twice.
    const int32_t token = *std::exchange(pending_eval_, std::nullopt);
    if (!engine_.eval(std::span<const int32_t>(&token, 1)).ok()) ended_ = true;
  }
  // Checked after the pending eval: with a budget of 2, the third call still evaluates the second
  // id before it ends.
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
  // Must follow the scan, since it marks the whole buffer zeroed but itself clears only the part
  // past the logits handed out.
  engine_.logits_cleared();
  if (is_stop_id(id)) {
    ended_ = true;
    return std::nullopt;
  }
  const auto token = static_cast<int32_t>(id);
  std::string piece = engine_.token_to_piece(token);
  // A piece is never split: with 3 bytes left, a 5-byte piece is dropped whole and its id never
  // evaluated.
  if (piece.size() > bytes_left_) {
    ended_ = true;
    return std::nullopt;
  }
  bytes_left_ -= piece.size();
  pending_eval_ = token;
  ++emitted_;
  return piece;
}

uint32_t continue_greedy(KovraEngine& engine, uint32_t budget, const PieceSink& sink) {
  GreedySteps steps(engine, budget);
  while (std::optional<std::string> piece = steps.next()) sink(*piece);
  return steps.emitted();
}

DraftVerification verify_scout_draft(KovraEngine& engine, std::span<const int32_t> prompt_tokens,
                                     std::span<const int32_t> draft) {
  EngineDraftModel model(engine);
  return verification::verify_draft(model, prompt_tokens, draft);
}

DraftVerification generate_speculative(KovraEngine& engine, std::span<const int32_t> prompt_tokens,
                                       std::span<const int32_t> draft, uint32_t budget,
                                       const PieceSink& sink) {
  // Cutting the draft first keeps `budget - used` from wrapping below zero: budget 2 with a draft
  // of 3 verifies 2 and leaves at least 0.
  const auto within_budget = draft.first(std::min<size_t>(draft.size(), budget));
  DraftVerification verification = verify_scout_draft(engine, prompt_tokens, within_budget);
  // Sent before the failure check, because text accepted ahead of an engine failure still belongs
  // to the answer.
  if (!verification.accepted_text.empty()) sink(verification.accepted_text);
  if (verification.engine_failed) return verification;
  const auto used = static_cast<uint32_t>(verification.accepted_tokens.size());
  continue_greedy(engine, budget - used, sink);
  return verification;
}

}  // namespace kovra::inference
