/*
 * Pins the exact text of error reports and the decimal text of 128-bit numbers at both ends of
 * their range.
 */
#include "core/error.h"

#include <gtest/gtest.h>

#include "core/clock.h"

namespace kovra {
namespace error_test {

TEST(Error, ReportWithoutCauseIsOneLine) {
  EXPECT_EQ(Error("boom").report(), "Error: boom\n");
}

TEST(Error, ReportListsCauses) {
  Error e = Error("inner").context("outer");
  EXPECT_EQ(e.report(), "Error: outer\n\nCaused by:\n    inner\n");
  // A second wrap yields two causes, which switches the report from a plain line to numbered ones.
  Error e2 = e.context("top");
  EXPECT_EQ(e2.report(), "Error: top\n\nCaused by:\n    0: outer\n    1: inner\n");
}

TEST(Clock, U128Text) {
  EXPECT_EQ(u128_to_string(0), "0");
  u128 max = ~static_cast<u128>(0);
  EXPECT_EQ(u128_to_string(max), "340282366920938463463374607431768211455");
  EXPECT_GT(now_ms(), static_cast<u128>(1700000000000ULL));
}

}  // namespace error_test
}  // namespace kovra
