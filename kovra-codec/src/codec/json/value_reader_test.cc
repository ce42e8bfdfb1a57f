/*
 * Checks the tree reader through the public read functions: value kinds, error paths and
 * positions, trailing input and the nesting limit.
 */
#include "codec/json/value_reader.h"

#include <gtest/gtest.h>

#include "codec/json/record.h"

namespace kovra::json {
namespace value_reader_test {

TEST(JsonValueReader, ReadsAnyValue) {
  // The fourth number is 2^64, one past the unsigned range, so it comes back as a double. The
  // second "a" replaces the first.
  auto v = read_json_bytes<JsonValue>(
      R"( {"b": [1, -2, 2.5, 18446744073709551616, true, null, "x\n"], "a": {}, "a": {"z": 0}} )");
  ASSERT_TRUE(v.ok()) << v.error().text();
  EXPECT_EQ(v->to_compact(),
            R"({"a":{"z":0},"b":[1,-2,2.5,1.8446744073709552e+19,true,null,"x\n"]})");
  auto body = read_json_body<JsonValue>(R"({"a": [1, {"b": tru}]})");
  ASSERT_FALSE(body.ok());
  // Column 20 is the '}' found where the "e" of true was due.
  EXPECT_EQ(body.error().text(), "a[1].b: expected ident at line 1 column 20");
  EXPECT_EQ(read_json_bytes<JsonValue>("[1] 2").error().text(), "trailing characters at line 1 column 5");
  // 128 levels is the first depth refused, and 127 still passes.
  EXPECT_EQ(read_json_bytes<JsonValue>(std::string(128, '[') + std::string(128, ']')).error().message,
            "recursion limit exceeded");
  EXPECT_TRUE(read_json_bytes<JsonValue>(std::string(127, '[') + std::string(127, ']')).ok());
}

}  // namespace value_reader_test
}  // namespace kovra::json
