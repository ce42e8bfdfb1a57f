/*
 * Finds the largest logit in a single pass, copying each entry before zeroing it so the comparison
 * sees its value.
 */
#include "verification/argmax.h"

#include <limits>

namespace kovra::verification {

Argmax take_argmax(std::span<float> logits) {
  Argmax best{0, -std::numeric_limits<float>::infinity()};
  for (size_t i = 0; i < logits.size(); ++i) {
    const float logit = logits[i];
    logits[i] = 0.0f;
    if (logit > best.logit) best = Argmax{static_cast<uint32_t>(i), logit};
  }
  return best;
}

}  // namespace kovra::verification
