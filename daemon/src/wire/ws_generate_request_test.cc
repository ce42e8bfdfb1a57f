/*
 * Fixes what the frame reader accepts and the exact text it gives on refusal. Inputs go through
 * read_ws_generate_request, and the expected errors carry a position but no field path, unlike
 * those of body reads.
 */
#include "wire/ws_generate_request.h"

#include <gtest/gtest.h>

namespace kovra::wire {
namespace ws_generate_request_test {

std::string request_error(std::string_view in) {
  auto r = read_ws_generate_request(in);
  return r.ok() ? "<ok>" : r.error().text();
}

TEST(WsGenerateRequest, Reads) {
  auto empty = read_ws_generate_request("{}");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, WsGenerateRequest{});
  // No field is marked defaulted, so the array form needs all four elements, with null for an
  // unset one. The object form may omit them.
  auto nulls = read_ws_generate_request("[null, null, null, null]");
  ASSERT_TRUE(nulls.ok());
  EXPECT_EQ(*nulls, WsGenerateRequest{});
  // A blank prompt and a zero token count are kept as sent; the reader checks type and range, not
  // usefulness.
  auto full = read_ws_generate_request(R"({"prompt": "  ", "prompt_context": "x", "max_new_tokens": 0})");
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->prompt, "  ");
  EXPECT_EQ(full->max_new_tokens, 0u);
  // Nesting counts even inside a skipped unknown key. The prefix takes 5 columns, so column 132 is
  // the 127th bracket, which with the outer object makes 128 levels.
  std::string deep = "{\"x\":" + std::string(1000, '[') + std::string(1000, ']') + "}";
  EXPECT_EQ(request_error(deep), "recursion limit exceeded at line 1 column 132");
}

TEST(WsGenerateRequest, Refusals) {
  EXPECT_EQ(request_error("[null, null, null]"),
            "invalid length 3, expected struct WsGenerateRequest with 4 elements at line 1 column 18");
  EXPECT_EQ(request_error("[null, null, null, null, null]"), "trailing characters at line 1 column 26");
  EXPECT_EQ(request_error("[null, null, null, null,]"), "trailing comma at line 1 column 25");
  // 4294967296 is 2^32, one more than a u32 can hold.
  EXPECT_EQ(request_error(R"({"max_new_tokens": 4294967296})"),
            "invalid value: integer `4294967296`, expected u32 at line 1 column 29");
  EXPECT_EQ(request_error(R"({"max_new_tokens": 128.0})"),
            "invalid type: floating point `128.0`, expected u32 at line 1 column 24");
  EXPECT_EQ(request_error(R"({"prompt": 5})"), "invalid type: integer `5`, expected a string at line 1 column 12");
  EXPECT_EQ(request_error(R"({"prompt": "a", "prompt": "a"})"), "duplicate field `prompt` at line 1 column 24");
  EXPECT_EQ(request_error(R"({} {})"), "trailing characters at line 1 column 4");
  EXPECT_EQ(request_error(R"("hello")"), R"(invalid type: string "hello", expected struct WsGenerateRequest at line 1 column 7)");
  EXPECT_EQ(request_error("{\"prompt\": \"a\x01\"}"),
            "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 14");
}

}  // namespace ws_generate_request_test
}  // namespace kovra::wire
