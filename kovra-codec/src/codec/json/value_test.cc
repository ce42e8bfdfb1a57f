/*
 * Checks how JsonValue stores and prints what it is given. The cases cover key order and
 * replacement, the choice of number kind, null handling and the two text layouts.
 */
#include "codec/json/value.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kovra::json {
namespace value_test {

TEST(JsonValue, ObjectsKeepKeysSortedAndUnique) {
  JsonValue v = JsonValue::object();
  v.set("max_cpu_usage", 0.5).set("max_gpu_usage", 1.0).set("idle_only_mode", false);
  // The float is widened to double without rounding, so the output shows 0.8500000238418579 rather
  // than 0.85.
  v.set("load_threshold_cutoff", 0.85f);
  v.set("max_cpu_usage", 0.25);  // replaces
  EXPECT_EQ(v.to_compact(),
            R"({"idle_only_mode":false,"load_threshold_cutoff":0.8500000238418579,"max_cpu_usage":0.25,"max_gpu_usage":1.0})");
  ASSERT_NE(v.find("max_gpu_usage"), nullptr);
  EXPECT_EQ(v.find("nope"), nullptr);
}

TEST(JsonValue, NumbersAndNull) {
  JsonValue arr = JsonValue::array();
  arr.push_back(-5).push_back(7u).push_back(std::nan("")).push_back(nullptr).push_back("x");
  // The two ends of the integer range, each of which must print without passing through a double.
  arr.push_back(INT64_MIN).push_back(UINT64_MAX);
  EXPECT_EQ(arr.to_compact(), R"([-5,7,null,null,"x",-9223372036854775808,18446744073709551615])");
  // The kind follows the sign of the value and not its C++ type, so a signed zero is stored as
  // unsigned.
  EXPECT_EQ(JsonValue(0).kind(), JsonValue::Kind::u64);
  EXPECT_EQ(JsonValue(-1).kind(), JsonValue::Kind::i64);
  EXPECT_TRUE(JsonValue::from_u128(UINT64_MAX).ok());
  auto big = JsonValue::from_u128(static_cast<u128>(1) << 64);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().message(), "number out of range");
}

TEST(JsonValue, PrettyAndLiteralObjects) {
  JsonValue v = json_object({{"ok", true}, {"detail", "queued for gossipsub publish"}});
  EXPECT_EQ(v.to_compact(), R"({"detail":"queued for gossipsub publish","ok":true})");
  JsonValue nested = json_object({{"peers", JsonValue::array()}, {"count", 0}});
  // An empty array stays on one line even in the indented layout.
  EXPECT_EQ(nested.to_pretty(), "{\n  \"count\": 0,\n  \"peers\": []\n}");
}

}  // namespace value_test
}  // namespace kovra::json
