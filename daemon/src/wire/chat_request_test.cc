/*
 * Pins how the chat completion body is read from JSON and the exact wording of its errors. The
 * first test covers accepted shapes, including the array form; the second lists refused bodies
 * with the path, message and position each must report. The decoder only checks shape and type, so
 * some bodies with little meaning still read.
 */
#include "wire/chat_request.h"

#include <gtest/gtest.h>

#include "wire/test_support.h"

namespace kovra::wire {
namespace chat_request_test {

using testing::body_error;
using testing::body_message;
using testing::Case;

TEST(ChatRequest, Reads) {
  auto r = json::read_json_body<ChatRequest>(R"({"messages": []})");
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->model || r->stream || r->max_tokens || r->max_new_tokens);

  // The unknown keys `name` and `temperature` are ignored at both levels, and the two token limits
  // are kept apart without one overriding the other.
  auto both = json::read_json_body<ChatRequest>(
      R"({"model": "m", "messages": [{"role": "user", "content": "hi", "name": "x"}], "max_tokens": 64, "max_new_tokens": 128, "temperature": 0.7, "stream": false})");
  ASSERT_TRUE(both.ok()) << both.error().text();
  EXPECT_EQ(both->max_tokens, 64u);
  EXPECT_EQ(both->max_new_tokens, 128u);
  EXPECT_EQ(both->stream, false);
  EXPECT_EQ(both->messages[0].content, "hi");

  // Zero is a present value, while null reads the same as an absent key.
  auto zero = json::read_json_body<ChatRequest>(R"({"messages": [], "max_tokens": 0, "max_new_tokens": null})");
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ(zero->max_tokens, 0u);
  EXPECT_FALSE(zero->max_new_tokens);

  // An array supplies the fields by position in schema order: model, messages, stream, max_tokens,
  // max_new_tokens.
  auto arr = json::read_json_body<ChatRequest>(R"([null, [], null, null, null])");
  ASSERT_TRUE(arr.ok());
  // Empty role and content pass, as the decoder sets no minimum length.
  auto empty = json::read_json_body<ChatRequest>(R"({"messages": [{"role": "", "content": ""}]})");
  ASSERT_TRUE(empty.ok());
}

TEST(ChatRequest, Refusals) {
  // The path names the nested place, and a missing field is reported at the closing brace of its
  // object, such as column 28 for the message without content. A duplicate is caught at the end of
  // the second key, before its value. 4294967296 is one past u32 and fails by value, but 2^64 no
  // longer fits an integer and is treated as floating point, so it fails by type. The array form
  // needs all five elements, even for optional fields.
  const Case cases[] = {
      {R"({"messages":[{"role":"user"}]})", "messages[0]: missing field `content` at line 1 column 28"},
      {R"({"role":"user"})", "missing field `messages` at line 1 column 15"},
      {R"({"Messages": []})", "missing field `messages` at line 1 column 16"},
      {R"({"model": null, "messages": [], "model": "m"})", "duplicate field `model` at line 1 column 39"},
      {R"({"messages": [{"role": "u", "content": null}]})",
       "messages[0].content: invalid type: null, expected a string at line 1 column 43"},
      {R"({"messages": [{"role": "u", "content": [{"type": "text"}]}]})",
       "messages[0].content: invalid type: sequence, expected a string at line 1 column 39"},
      {R"({"messages": "hi"})", R"(messages: invalid type: string "hi", expected a sequence at line 1 column 17)"},
      {R"({"messages": [5]})", "messages[0]: invalid type: integer `5`, expected struct ChatMessage at line 1 column 15"},
      {R"({"messages": [], "stream": 1})", "stream: invalid type: integer `1`, expected a boolean at line 1 column 28"},
      {R"({"messages": [], "max_tokens": 4294967296})", "max_tokens: invalid value: integer `4294967296`, expected u32 at line 1 column 41"},
      {R"({"messages": [], "max_tokens": 18446744073709551616})",
       "max_tokens: invalid type: floating point `1.8446744073709552e+19`, expected u32 at line 1 column 51"},
      {R"([null, []])", "invalid length 2, expected struct ChatRequest with 5 elements at line 1 column 10"},
      {R"([null, [], null, null, null, null])", "trailing characters at line 1 column 30"},
      {"5", "invalid type: integer `5`, expected struct ChatRequest at line 1 column 1"},
  };
  for (const Case& c : cases) EXPECT_EQ(body_error<ChatRequest>(c.input), c.expected) << c.input;
  EXPECT_EQ(body_message<ChatRequest>(R"({"messages": [], "max_tokens": -1})"),
            "invalid value: integer `-1`, expected u32");
  // A number written with a fraction is refused even when it is whole.
  EXPECT_EQ(body_message<ChatRequest>(R"({"messages": [], "max_tokens": 10.0})"),
            "invalid type: floating point `10.0`, expected u32");
}

}  // namespace chat_request_test
}  // namespace kovra::wire
