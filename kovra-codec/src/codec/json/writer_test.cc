/*
 * Pins the exact text the JSON writer produces by comparing whole output strings. The float tests
 * run tables of value and expected text through small helpers that start from an empty string,
 * since the append functions add to whatever the buffer holds. The last test drives a JsonWriter
 * through nested and empty containers to fix separators and indentation.
 */
#include "codec/json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace kovra::json {
namespace writer_test {

std::string f64(double v) {
  std::string s;
  append_f64(s, v);
  return s;
}
std::string f32(float v) {
  std::string s;
  append_f32(s, v);
  return s;
}

TEST(JsonWriter, Float64Forms) {
  // 0.00001 / 0.000001 and 1e15 / 1e16 lie on either side of the switch to exponent form. The
  // widened floats need more digits than their literals: 0.55 would read back as a different
  // double from 0.55f, hence 0.550000011920929.
  const std::pair<double, const char*> cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {1.5, "1.5"},
      {123.456, "123.456"},
      {100.0, "100.0"},
      {0.1, "0.1"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1e13, "10000000000000.0"},
      {1.2345678901234568e+18, "1.2345678901234568e+18"},
      {5e-324, "5e-324"},
      {1.7e12, "1700000000000.0"},
      {-2.5, "-2.5"},
      {18446744073709551616.0, "1.8446744073709552e+19"},
      {static_cast<double>(0.55f), "0.550000011920929"},
      {static_cast<double>(0.85f), "0.8500000238418579"},
      {static_cast<double>(0.1f), "0.10000000149011612"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  // Comparing text tells -0.0 from 0.0 and lets NaN be checked, which never equals itself.
  for (auto [v, want] : cases) EXPECT_EQ(f64(v), want) << want;
}

TEST(JsonWriter, Float32Forms) {
  // 123456789 is stored as 123456792; eight digits identify that float, so the last place is
  // filled with a zero.
  const std::pair<float, const char*> cases[] = {
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {0.1f, "0.1"},
      {0.55f, "0.55"},
      {1.0f, "1.0"},
      {12.5f, "12.5"},
      {12.34f, "12.34"},
      {100.0f, "100.0"},
      {123456789.0f, "123456790.0"},
      {123456.79f, "123456.79"},
      {0.000001f, "0.000001"},
      {0.00001234f, "0.00001234"},
      {1e-7f, "1e-7"},
      {1.5e-7f, "1.5e-7"},
      {1e12f, "1000000000000.0"},
      {1e13f, "1e+13"},
      {2.5e15f, "2.5e+15"},
      {3.4028235e+38f, "3.4028235e+38"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
      {std::numeric_limits<float>::infinity(), "null"},
  };
  for (auto [v, want] : cases) EXPECT_EQ(f32(v), want) << want;
}

TEST(JsonWriter, StringEscapes) {
  std::string s;
  // The explicit length, 13 here and 3 below, counts raw bytes; without it the string with the
  // embedded NUL would end after "a".
  append_string(s, std::string("\"\\/\b\t\n\f\r\x01\x1f\x7f\xC3\xA9", 13));
  EXPECT_EQ(s, std::string("\"\\\"\\\\/\\b\\t\\n\\f\\r\\u0001\\u001f\x7f\xC3\xA9\"", 32));
  s.clear();
  append_string(s, std::string("a\0b", 3));
  EXPECT_EQ(s, "\"a\\u0000b\"");
}

TEST(JsonWriter, Integers) {
  std::string s;
  append_u128(s, ~static_cast<u128>(0));
  EXPECT_EQ(s, "340282366920938463463374607431768211455");
  s.clear();
  // 2^64 is the first value that no longer fits in 64 bits.
  append_u128(s, static_cast<u128>(1) << 64);
  EXPECT_EQ(s, "18446744073709551616");
  s.clear();
  append_u128(s, static_cast<u128>(1) << 100);
  EXPECT_EQ(s, "1267650600228229401496703205376");
  s.clear();
  // The magnitude of INT64_MIN has no positive int64 counterpart, so plain negation would
  // overflow.
  append_i64(s, INT64_MIN);
  EXPECT_EQ(s, "-9223372036854775808");
}

TEST(JsonWriter, PrettyLayout) {
  std::string out;
  JsonWriter w(out, true);
  w.begin_object();
  w.key("peers");
  w.begin_array();
  w.element();
  w.string("a");
  w.element();
  w.string("b");
  w.end_array();
  w.key("empty");
  w.begin_array();
  w.end_array();
  w.key("obj");
  w.begin_object();
  w.end_object();
  w.end_object();
  // The comma before "empty" shows that a closed container counts as a written member of its
  // parent.
  EXPECT_EQ(out, "{\n  \"peers\": [\n    \"a\",\n    \"b\"\n  ],\n  \"empty\": [],\n  \"obj\": {}\n}");
}

}  // namespace writer_test
}  // namespace kovra::json
