#pragma once

#include <cstdint>
#include <span>

namespace kovra::verification {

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

}  // namespace kovra::verification
