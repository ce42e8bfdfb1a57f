/*
 * Pins the exact JSON text of the work records in both directions. The writing tests compare two
 * outputs of one value: the compact writer, which keeps the schema's field order, and the value
 * form, which sorts keys by name. The reading tests feed object and array forms through the body
 * reader and compare the whole error, so wording, field path and column are all fixed. Because the
 * compact bytes serve as payload-hash input, a change in spacing, order or number format here
 * would change hashes too.
 */
#include "wire/work.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "wire/test_support.h"

namespace kovra::wire {
namespace work_test {

using testing::body_error;
using testing::body_message;
using testing::Case;

TEST(WorkRequest, CanonicalAndValueForms) {
  WorkRequest w{"r1", "Hi", 4, std::nullopt};
  EXPECT_EQ(json::write_json_compact(w),
            R"({"request_id":"r1","prompt_context":"Hi","min_tokens":4,"created_at_ms":null})");
  EXPECT_EQ(json::to_json_value(w)->to_compact(),
            R"({"created_at_ms":null,"min_tokens":4,"prompt_context":"Hi","request_id":"r1"})");
  // Both ends of the integer ranges come out in full: INT32_MIN, then 2^128 - 1 from inverting a
  // 128-bit zero.
  w.min_tokens = INT32_MIN;
  w.created_at_ms = ~static_cast<u128>(0);
  EXPECT_EQ(json::write_json_compact(w),
            R"({"request_id":"r1","prompt_context":"Hi","min_tokens":-2147483648,"created_at_ms":340282366920938463463374607431768211455})");
  // The value form holds integers only up to 64 bits. 1 << 64 is one more than UINT64_MAX and is
  // refused, while UINT64_MAX itself passes; the compact writer has no such limit.
  w.created_at_ms = static_cast<u128>(1) << 64;
  EXPECT_EQ(json::to_json_value(w).error().message(), "number out of range");
  w.created_at_ms = UINT64_MAX;
  EXPECT_TRUE(json::to_json_value(w).ok());
  WorkRequest text{"a/\x7f\t\x01", "\xC3\xA9", 0, std::nullopt};
  EXPECT_EQ(json::write_json_compact(text),
            "{\"request_id\":\"a/\x7f\\t\\u0001\",\"prompt_context\":\"\xC3\xA9\",\"min_tokens\":0,\"created_at_ms\":null}");
}

TEST(WorkResponse, CanonicalAndValueForms) {
  WorkResponse r{"r1", "p1", {"a", "b"}, 12.5f, 1700000000000};
  EXPECT_EQ(json::write_json_compact(r),
            R"({"request_id":"r1","peer_id":"p1","draft_tokens":["a","b"],"latency_ms":12.5,"created_at_ms":1700000000000})");
  EXPECT_EQ(json::to_json_value(r)->to_compact(),
            R"({"created_at_ms":1700000000000,"draft_tokens":["a","b"],"latency_ms":12.5,"peer_id":"p1","request_id":"r1"})");
  // The compact writer prints the shortest digits that identify the float, 0.1. The value form
  // widens to double first, so the float's rounding shows as 0.10000000149011612.
  r.latency_ms = 0.1f;
  r.draft_tokens.clear();
  EXPECT_NE(json::write_json_compact(r).find(R"("draft_tokens":[],"latency_ms":0.1,)"), std::string::npos);
  EXPECT_NE(json::to_json_value(r)->to_compact().find(R"("latency_ms":0.10000000149011612)"),
            std::string::npos);
  // JSON has no NaN, so the writer emits null in its place.
  r.latency_ms = std::numeric_limits<float>::quiet_NaN();
  EXPECT_NE(json::write_json_compact(r).find(R"("latency_ms":null)"), std::string::npos);
}

TEST(WorkRequest, Reads) {
  // An array is read by position and may leave out only the trailing defaulted field: three
  // elements pass, two lack min_tokens, yet the message counts all 4. Errors surface as soon as
  // they are met, so 2147483648, one above the i32 maximum, is reported before the absent
  // prompt_context. A repeated key is refused at its closing quote, column 32, even though both
  // values are equal.
  const Case cases[] = {
      {R"({"request_id": "", "prompt_context": "", "min_tokens": -1})", "<ok>"},
      {R"({"request_id": "r", "prompt_context": "p", "min_tokens": 2147483647, "created_at_ms": null})", "<ok>"},
      {R"(["r", "p", 0])", "<ok>"},
      {R"(["r", "p"])", "invalid length 2, expected struct WorkRequest with 4 elements at line 1 column 10"},
      {R"(["r", "p", 0, null, 1])", "trailing characters at line 1 column 21"},
      {R"({"request_id": "r", "min_tokens": 2147483648})", "min_tokens: invalid value: integer `2147483648`, expected i32 at line 1 column 44"},
      {R"({"request_id": "r", "min_tokens": 4.0})", "min_tokens: invalid type: floating point `4.0`, expected i32 at line 1 column 37"},
      {R"({"request_id": "r", "min_tokens": null})", "min_tokens: invalid type: null, expected i32 at line 1 column 38"},
      {R"({"request_id": "r"})", "missing field `prompt_context` at line 1 column 19"},
      {R"({"created_at_ms": -5})", "created_at_ms: number out of range at line 1 column 19"},
      {R"({"request_id": "r", "request_id": "r"})", "duplicate field `request_id` at line 1 column 32"},
  };
  for (const Case& c : cases) EXPECT_EQ(body_error<WorkRequest>(c.input), c.expected) << c.input;
}

TEST(DraftResultSubmission, CanonicalBytes) {
  DraftResultSubmission d{"w1", "s1", "5 9", std::nullopt, std::nullopt};
  std::string bytes = json::write_json_compact(d);
  EXPECT_EQ(bytes,
            R"({"work_id":"w1","scout_id":"s1","draft_text":"5 9","timestamp":null,"scout_mode":null})");
  // The length is checked apart from the text, so a stray or lost byte shows up as a number.
  EXPECT_EQ(bytes.size(), 86u);
  // A timestamp is written back in the form of a double, whatever its spelling on input: 42 gains
  // a fraction and 1.5e2 loses its exponent. 1.7e12 is still written out in digits, while 1e16
  // switches to exponent form.
  const std::pair<const char*, const char*> stamps[] = {
      {"42", "42.0"}, {"1.5e2", "150.0"}, {"1e16", "1e+16"}, {"1.7e12", "1700000000000.0"},
      {"0.1", "0.1"},
  };
  for (auto [in, out] : stamps) {
    // The unknown key junk is skipped on reading and so is absent from the rewritten text; the
    // omitted scout_mode returns as null.
    auto r = json::read_json_body<DraftResultSubmission>(
        std::string(R"({"work_id":"w","scout_id":"s","draft_text":"t","junk":[1],"timestamp":)") + in + "}");
    ASSERT_TRUE(r.ok()) << in;
    EXPECT_EQ(json::write_json_compact(*r),
              std::string(R"({"work_id":"w","scout_id":"s","draft_text":"t","timestamp":)") + out +
                  R"(,"scout_mode":null})");
  }
  DraftResultSubmission lf{"w", "s", "a\n\xC3\xA9", std::nullopt, "fast"};
  EXPECT_EQ(json::write_json_compact(lf),
            "{\"work_id\":\"w\",\"scout_id\":\"s\",\"draft_text\":\"a\\n\xC3\xA9\",\"timestamp\":null,\"scout_mode\":\"fast\"}");
}

TEST(DraftResultSubmission, Reads) {
  // The last two fields are defaulted, so arrays of three, four or five elements are all accepted.
  // The integer 1 is also accepted for the double timestamp.
  EXPECT_EQ(body_error<DraftResultSubmission>(R"(["w", "s", "t"])"), "<ok>");
  EXPECT_EQ(body_error<DraftResultSubmission>(R"(["w", "s", "t", 1])"), "<ok>");
  EXPECT_EQ(body_error<DraftResultSubmission>(R"(["w", "s", "t", 1, "m"])"), "<ok>");
  EXPECT_EQ(body_error<DraftResultSubmission>(R"(["w", "s"])"),
            "invalid length 2, expected struct DraftResultSubmission with 5 elements at line 1 column 10");
  EXPECT_EQ(body_message<DraftResultSubmission>(R"({"work_id":"w","scout_id":"s","draft_text":"t","timestamp":"x"})"),
            R"(invalid type: string "x", expected f64)");
  EXPECT_EQ(body_message<DraftResultSubmission>(R"({"work_id":"w","draft_text":"t"})"),
            "missing field `scout_id`");
}

}  // namespace work_test
}  // namespace kovra::wire
