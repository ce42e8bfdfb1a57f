/*
 * Runs take_argmax over a table of small vectors and checks the index, the logit and the zeroes
 * left behind.
 */
#include "verification/argmax.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace kovra::verification {
namespace argmax_test {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(TakeArgmax, FirstStrictMaximumWinsNaNNeverAndAllIsZeroAfter) {
  struct Case {
    std::vector<float> logits;
    uint32_t index;
    float logit;
  };
  // The first row has a 3 at indexes 5 and 9 and must give 5.
  const Case cases[] = {
      {{0, 0, 0, 0, 0, 3, 1, 1, 1, 3}, 5, 3.0f},
      {{kNaN, kNaN, kNaN}, 0, -kInf},
      {{kNaN, -5, kNaN, -2, kNaN}, 3, -2.0f},
      {{-kInf, -kInf}, 0, -kInf},
      {{}, 0, -kInf},
      {{1, kInf, kInf}, 1, kInf},
  };
  // Taken by value, since take_argmax overwrites the vector and the table is const.
  for (Case c : cases) {
    const Argmax top = take_argmax(c.logits);
    EXPECT_EQ(top.index, c.index) << ::testing::PrintToString(c.logits);
    EXPECT_EQ(top.logit, c.logit) << ::testing::PrintToString(c.logits);
    EXPECT_EQ(c.logits, std::vector<float>(c.logits.size(), 0.0f));
  }
}

}  // namespace argmax_test
}  // namespace kovra::verification
