/*
 * Feeds small JSON texts to the body, byte and HTTP readers and compares the outcome with the
 * expected error text, category or status. Most tests turn a read into one string through a
 * helper, so a table of inputs and expected strings covers both success and failure. The expected
 * strings are part of the contract: path, wording, line and column must all match, so adding or
 * removing a byte before the error in an input moves its column. The schemas of the test records
 * decide which fields may be absent and which order the array form takes.
 */
#include "codec/json/reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "codec/json/record.h"
#include "codec/json/refusal.h"
#include "codec/json/test_records.h"

namespace kovra::json {
namespace reader_test {

using testing::Chat;
using testing::Scalars;
using testing::Signed;
using testing::Toggle;

// Reads T in body mode, where an error found inside a nested value starts with the path to that
// value. Success becomes "<ok>", so a row can expect either outcome with one string comparison.
template <class T>
std::string body_error(std::string_view input) {
  auto r = read_json_body<T>(input);
  if (r.ok()) return "<ok>";
  return r.error().text();
}

// The same for byte mode: the error carries no path, and bytes other than white space after the
// value make the read fail.
template <class T>
std::string bytes_error(std::string_view input) {
  auto r = read_json_bytes<T>(input);
  if (r.ok()) return "<ok>";
  return r.error().text();
}

// Both members own their text. Some rows join pieces at run time, and a view of such a temporary
// would dangle once the table is built.
struct Case {
  std::string input;
  std::string error;  // "<ok>" when the read succeeds
};

TEST(JsonReader, ToggleCases) {
  // The column shows how far the reader got. Errors about an unexpected byte point at that byte:
  // in {"enabled" true} the "t" is byte 12. A mismatched scalar is read first, so 1 in {"enabled":
  // 1} gives 13, its own column, while a mismatched array is not entered and gives 12, the byte
  // before "[". A duplicate is reported right after its key, before the colon: the second
  // "enabled" spans bytes 19 to 27, hence column 27. That error has no path, because the key is
  // not pushed yet.
  const Case cases[] = {
      {R"({"enabled": true, "x": [1, {"y": null}]})", "<ok>"},
      {R"({"en\u0061bled": true})", "<ok>"},
      {R"({"Enabled": true})", "missing field `enabled` at line 1 column 17"},
      {R"({"enabled": true, "enabled": true})", "duplicate field `enabled` at line 1 column 27"},
      {R"([true])", "<ok>"},
      {R"([])", "invalid length 0, expected struct ParticipationToggle with 1 element at line 1 column 2"},
      {R"([true, 1])", "trailing characters at line 1 column 8"},
      {R"([true,])", "trailing comma at line 1 column 7"},
      {R"()", "EOF while parsing a value at line 1 column 0"},
      {R"(null)", "invalid type: null, expected struct ParticipationToggle at line 1 column 4"},
      {R"({"enabled": "true"})", R"(enabled: invalid type: string "true", expected a boolean at line 1 column 18)"},
      {R"({"enabled": 1})", "enabled: invalid type: integer `1`, expected a boolean at line 1 column 13"},
      {R"({"enabled": tru})", "enabled: expected ident at line 1 column 16"},
      {R"({"enabled": [1]})", "enabled: invalid type: sequence, expected a boolean at line 1 column 12"},
      {R"({"enabled" true})", "enabled: expected `:` at line 1 column 12"},
      {R"({"enabled": true,})", "trailing comma at line 1 column 18"},
      {R"({"enabled": true "x": 1})", "expected `,` or `}` at line 1 column 18"},
      {R"({5: 1})", "key must be a string at line 1 column 2"},
      {R"({"enabled": true)", "EOF while parsing an object at line 1 column 16"},
      {R"({"x": +1})", "x: expected value at line 1 column 7"},
      {R"({"x": [1,]})", "x: expected value at line 1 column 10"},
      {R"({"x": "\q"})", "x: invalid escape at line 1 column 9"},
      {"{\"x\": \"a\x01\"}", "x: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 8"},
      {"{\"enabled\":\n  true,\n  \"enabled\": 1}", "duplicate field `enabled` at line 3 column 11"},
  };
  for (const Case& c : cases) {
    // EXPECT_EQ lets the loop go on after a mismatch, so the input is printed to tell which row
    // failed.
    EXPECT_EQ(body_error<Toggle>(c.input), c.error) << c.input;
  }
}

TEST(JsonReader, PathsThroughNestedRecordsAndLists) {
  // A missing field is reported at the closing brace of its record, under the path of the record
  // and not of the field: messages[0] ends at byte 28. A record written as an array needs exactly
  // as many elements as it has fields, so two of five is a length error and a sixth is trailing
  // characters. An integer out of range for u32 is an invalid value, but 10.0 is an invalid type,
  // even though it is whole.
  const Case cases[] = {
      {R"({"messages":[{"role":"user"}]})", "messages[0]: missing field `content` at line 1 column 28"},
      {R"({"messages":[{"role":"u","content":"c"},{"role":1}]})",
       "messages[1].role: invalid type: integer `1`, expected a string at line 1 column 49"},
      {R"({"messages":{}})", "messages: invalid type: map, expected a sequence at line 1 column 12"},
      {R"({"messages":[], "model": null, "model": "m"})", "duplicate field `model` at line 1 column 38"},
      {R"({"Messages":[]})", "missing field `messages` at line 1 column 15"},
      {R"([null, [], null, null, null])", "<ok>"},
      {R"([null, []])", "invalid length 2, expected struct ChatRequest with 5 elements at line 1 column 10"},
      {R"([null, [], null, null, null, 1])", "trailing characters at line 1 column 30"},
      {R"({"messages":[["a"]]})", "messages[0]: invalid length 1, expected struct ChatMessage with 2 elements at line 1 column 18"},
      {R"({"messages":[], "max_tokens": 4294967296})", "max_tokens: invalid value: integer `4294967296`, expected u32 at line 1 column 40"},
      {R"({"messages":[], "max_tokens": -1})", "max_tokens: invalid value: integer `-1`, expected u32 at line 1 column 32"},
      {R"({"messages":[], "max_tokens": 10.0})", "max_tokens: invalid type: floating point `10.0`, expected u32 at line 1 column 34"},
      {R"({"messages":[], "x": {"a": [1, }]})", "x: expected value at line 1 column 32"},
      {R"({"messages":[{"role":"a","content":"b"} 2]})", "messages: expected `,` or `]` at line 1 column 41"},
      {R"({"messages":[)", "messages: EOF while parsing a list at line 1 column 13"},
      {R"({"messages":[1)", "messages[0]: invalid type: integer `1`, expected struct ChatMessage at line 1 column 14"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(body_error<Chat>(c.input), c.error) << c.input;
  }
  // The path is kept across three nested records and a list, with keys joined by dots and list
  // positions in brackets.
  EXPECT_EQ(body_error<Signed>(R"({"envelope": {"signer": "s", "nonce": 1, "payload": {"messages": [{}]}}})"),
            "envelope.payload.messages[0]: missing field `role` at line 1 column 68");
  // Records in array form put positions in the path instead of names: [0] is the envelope, [2] its
  // payload, [1] the messages, [0] the first message and [0] its role.
  EXPECT_EQ(body_error<Signed>(R"([["s", 1, [null, [[1, 2]], null, null, null]]])"),
            "[0][2][1][0][0]: invalid type: integer `1`, expected a string at line 1 column 20");
  EXPECT_EQ(body_error<Signed>(R"({"envelope": null})"),
            "envelope: invalid type: null, expected struct SignedEnvelope at line 1 column 17");
  // The key is written with an escape, yet the path shows it decoded, as signer.
  EXPECT_EQ(body_error<Signed>(R"({"envelope": {"s\u0069gner": 5}})"),
            "envelope.signer: invalid type: integer `5`, expected a string at line 1 column 30");
}

TEST(JsonReader, NumbersByFieldType) {
  // The error depends on how the number is classified before its range is checked. 4294967296 fits
  // u64, so for u32 it is an invalid value; 18446744073709551616 is one past u64, becomes a double
  // and is an invalid type. In the same way 9223372036854775808 is a bad value for i64, while
  // -9223372036854775809 is a bad type. The 128-bit field reads digits only: for 1.5 it takes the
  // 1 and succeeds, and the object then meets "." at byte 10 where a comma or brace is due, so
  // that error has no path.
  const Case cases[] = {
      {R"({"u32": 4294967295})", "<ok>"},
      {R"({"u32": 4294967296})", "u32: invalid value: integer `4294967296`, expected u32 at line 1 column 18"},
      {R"({"u32": 1e2})", "u32: invalid type: floating point `100.0`, expected u32 at line 1 column 11"},
      {R"({"u32": -0})", "u32: invalid type: floating point `-0.0`, expected u32 at line 1 column 10"},
      {R"({"u32": "5"})", R"(u32: invalid type: string "5", expected u32 at line 1 column 11)"},
      {R"({"u32": 01})", "u32: invalid number at line 1 column 10"},
      {R"({"u32": 1.})", "u32: invalid number at line 1 column 11"},
      {R"({"u32": -})", "u32: invalid number at line 1 column 10"},
      {R"({"u32": 1e})", "u32: invalid number at line 1 column 11"},
      {R"({"u64": 18446744073709551616})", "u64: invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 column 28"},
      {R"({"u8": 256})", "u8: invalid value: integer `256`, expected u8 at line 1 column 10"},
      {R"({"i32": -2147483648})", "<ok>"},
      {R"({"i32": 2147483648})", "i32: invalid value: integer `2147483648`, expected i32 at line 1 column 18"},
      {R"({"i64": 9223372036854775808})", "i64: invalid value: integer `9223372036854775808`, expected i64 at line 1 column 27"},
      {R"({"i64": -9223372036854775808})", "<ok>"},
      {R"({"i64": -9223372036854775809})", "i64: invalid type: floating point `-9.223372036854776e+18`, expected i64 at line 1 column 28"},
      {R"({"big": 340282366920938463463374607431768211455})", "<ok>"},
      {R"({"big": 340282366920938463463374607431768211456})", "big: number out of range at line 1 column 47"},
      {R"({"big": -0})", "big: number out of range at line 1 column 9"},
      {R"({"big": -1})", "big: number out of range at line 1 column 9"},
      {R"({"big": 007})", "big: invalid number at line 1 column 10"},
      {R"({"big": "7"})", "big: invalid number at line 1 column 9"},
      {R"({"big": null})", "big: invalid number at line 1 column 9"},
      {R"({"big": 1.5})", "expected `,` or `}` at line 1 column 10"},
      {R"({"opt_big": null})", "<ok>"},
      {R"({"f64": 1e400})", "f64: number out of range at line 1 column 13"},
      {R"({"f64": 1e-400})", "<ok>"},
      {R"({"f64": true})", "f64: invalid type: boolean `true`, expected f64 at line 1 column 12"},
      {R"({"f32": 1e39})", "<ok>"},
      {R"({"text": null})", "text: invalid type: null, expected a string at line 1 column 13"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(body_error<Scalars>(c.input), c.error) << c.input;
  }
  // Rows that expect "<ok>" don't look at the values, so the extremes are read again here and
  // compared.
  auto r = read_json_body<Scalars>(
      R"({"big": 340282366920938463463374607431768211455, "f32": 1e39, "f64": 1, "u64": 18446744073709551615})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->big, ~static_cast<u128>(0));
  // 1e39 is beyond the largest float but within a double, so it rounds to infinity and the read
  // succeeds; 1e400 for the double field is refused in the table above.
  EXPECT_TRUE(std::isinf(r->f32));
  EXPECT_EQ(r->f64, 1.0);
  EXPECT_EQ(r->u64, UINT64_MAX);
}

TEST(JsonReader, Strings) {
  // Uses the byte reader, so the expected errors below have no path even though the fault lies
  // inside the field text.
  auto text = [](std::string_view json) {
    auto r = read_json_bytes<Scalars>(json);
    return r.ok() ? r->text : "error: " + r.error().text();
  };
  EXPECT_EQ(text(R"({"text": "a\"\\\/\b\f\n\r\t"})"), "a\"\\/\b\f\n\r\t");
  // The two escapes of a surrogate pair join into one code point: 0x10000 + (0x3D << 10) + 0x200 =
  // 0x1F600, which takes four bytes in UTF-8.
  EXPECT_EQ(text(R"({"text": "\u00e9\uD83D\uDE00"})"), "\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(text(R"({"text": "\uDE00"})"), "error: invalid unicode code point at line 1 column 16");
  EXPECT_EQ(text(R"({"text": "\uD83Dx"})"), "error: lone leading surrogate in hex escape at line 1 column 16");
  // The second escape is well formed but is no trailing surrogate. It is consumed before the
  // check, so the column is 22, its last digit, whereas a plain "x" after the first escape leaves
  // the column at 16.
  EXPECT_EQ(text(R"({"text": "\uD83D\u0041"})"), "error: lone leading surrogate in hex escape at line 1 column 22");
  EXPECT_EQ(text(R"({"text": "\u12x4"})"), "error: unexpected end of hex escape at line 1 column 15");
  EXPECT_EQ(text(R"({"text": "\u12)"), "error: EOF while parsing a string at line 1 column 14");
  // The bad byte is number 11, but the error points at 12, the closing quote: the text is checked
  // for valid UTF-8 once its end is found.
  EXPECT_EQ(text("{\"text\": \"\xFF\"}"), "error: invalid unicode code point at line 1 column 12");
  EXPECT_EQ(text(R"({"text": "abc)"), "error: EOF while parsing a string at line 1 column 13");
  // The length is given because the literal holds a zero byte. Without it the string would end
  // after "a" and the test would see an unterminated string instead.
  EXPECT_EQ(text(std::string("{\"text\": \"a\0b\"}", 15)),
            "error: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 12");
  // Long strings take the word-at-a-time scan; escapes at every offset.
  for (std::size_t pad = 0; pad < 20; ++pad) {
    std::string s(pad, 'x');
    // The same run of 0 to 19 plain bytes stands before and after the escape, so both the escape
    // and the closing quote are met at varying distances from where a scan starts.
    EXPECT_EQ(text("{\"text\": \"" + s + "\\n" + s + "\"}"), s + "\n" + s);
  }
}

TEST(JsonReader, DepthBudget) {
  auto nested = [](int levels) {
    // The record's own object is level 1; the list holds levels-1 levels.
    std::string s = "{\"messages\":";
    // Starts at 1 because the object already counts as a level: nested(2) gives {"messages":[]}.
    for (int i = 1; i < levels; ++i) s += '[';
    for (int i = 1; i < levels; ++i) s += ']';
    return s + "}";
  };
  // A list of messages only holds records; use an unknown key instead for
  // the budget of skipped values, and a list of lists through Scalars.
  EXPECT_EQ(body_error<Chat>(nested(2)), "<ok>");
  // Skipped values take the budget too, and deep input costs no stack.
  std::string deep = "{\"x\":" + std::string(100000, '[') + std::string(100000, ']') + ",\"messages\":[]}";
  // The object takes one level, and the 127th bracket is the one refused. Five bytes come before
  // the brackets, so the column is 5 + 127 = 132, far ahead of the end of the input.
  EXPECT_EQ(body_error<Chat>(deep), "x: recursion limit exceeded at line 1 column 132");
  std::string unterminated = "{\"x\":" + std::string(100, '[');
  EXPECT_EQ(body_error<Chat>(unterminated), "x: EOF while parsing a list at line 1 column 105");
}

// The value of an unknown key is checked for being well-formed JSON within
// the depth budget, and for nothing else: a number too large for a double
// is fine there (a field that reads it as a number still refuses it).
TEST(JsonReader, SkippedValuesAreCheckedForFormAndDepthOnly) {
  // Wraps the number 1 in the given number of levels; the open and close texts let one helper
  // build arrays and objects alike.
  auto nested = [](int levels, std::string_view open, std::string_view close) {
    std::string s;
    for (int i = 0; i < levels; ++i) s += open;
    s += "1";
    for (int i = 0; i < levels; ++i) s += close;
    return s;
  };
  // The last row's column follows from the five bytes of each {"a": opening: 5 bytes of prefix,
  // 126 openings of 5 bytes, and the brace of the 127th give 5 + 630 + 1 = 636.
  const Case cases[] = {
      {R"({"x":1e400,"enabled":true})", "<ok>"},
      {R"({"x":-1e400,"enabled":true})", "<ok>"},
      {R"({"x":[1e999,{"y":123456789012345678901234567890e300}],"enabled":true})", "<ok>"},
      {R"({"x":1e,"enabled":true})", "x: invalid number at line 1 column 8"},
      {R"({"x":01,"enabled":true})", "x: invalid number at line 1 column 7"},
      {R"({"x":[1,}],"enabled":true})", "x: expected value at line 1 column 9"},
      // The record's object is level 1: 126 more are within the budget,
      // arrays and objects alike; the 127th is refused.
      {"{\"x\":" + nested(126, "[", "]") + ",\"enabled\":true}", "<ok>"},
      {"{\"x\":" + nested(126, "{\"a\":", "}") + ",\"enabled\":true}", "<ok>"},
      {"{\"x\":" + nested(127, "[", "]") + ",\"enabled\":true}", "x: recursion limit exceeded at line 1 column 132"},
      {"{\"x\":" + nested(200, "{\"a\":", "}") + ",\"enabled\":true}",
       "x: recursion limit exceeded at line 1 column 636"},
  };
  for (const Case& c : cases) {
    // Only the first 80 bytes are printed, since some of these inputs run to more than a thousand.
    EXPECT_EQ(body_error<Toggle>(c.input), c.error) << c.input.substr(0, 80);
  }
  // The byte reader skips by the same rules.
  EXPECT_EQ(bytes_error<Toggle>(R"({"x":1e400,"enabled":true})"), "<ok>");
  EXPECT_EQ(bytes_error<Toggle>("{\"x\":" + nested(127, "[", "]") + ",\"enabled\":true}"),
            "recursion limit exceeded at line 1 column 132");
  // Read as a number, it is still out of range.
  EXPECT_NE(body_error<Scalars>(R"({"f64":1e400})"), "<ok>");
}

// Holds a list of its own type, so a record can be nested to any depth through values that are
// really read, not skipped.
struct Nest {
  std::vector<Nest> inner;
};
constexpr auto json_schema(Tag<Nest>) {
  // The field is defaulted so that the innermost {} reads as a record with an empty list and can
  // end the nesting.
  return record<Nest>("Nest", field("inner", &Nest::inner, Presence::defaulted));
}

TEST(JsonReader, RecursionLimitCountsRecordsAndLists) {
  // Each Nest level is an object plus a list: 2 levels per record.
  auto make = [](int records) {
    std::string s;
    for (int i = 0; i < records; ++i) s += "{\"inner\":[";
    for (int i = 0; i < records; ++i) s += "]}";
    return s;
  };
  // 63 records = 126 levels, plus a final {} = 127: within budget.
  std::string at_limit;
  // Each opening adds an object and a list, and the final {} adds one object without a list. That
  // gives an odd count of levels, 127, which whole records alone could not reach.
  for (int i = 0; i < 63; ++i) at_limit += "{\"inner\":[";
  at_limit += "{}";
  for (int i = 0; i < 63; ++i) at_limit += "]}";
  EXPECT_TRUE(read_json_bytes<Nest>(at_limit).ok());
  auto r = read_json_bytes<Nest>(make(64));  // 128 levels
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "recursion limit exceeded");
  // Each opening is 10 bytes and ends with its bracket, so level 128, the list of the 64th record,
  // starts at byte 640.
  EXPECT_EQ(r.error().column, 64u * 10u);
}

TEST(JsonReader, ByteReaderRefusesTrailingBytes) {
  EXPECT_EQ(bytes_error<Toggle>("{\"enabled\":true}\n "), "<ok>");
  EXPECT_EQ(bytes_error<Toggle>("{\"enabled\":true} {}"), "trailing characters at line 1 column 18");
  // The body reader does not look past the value.
  EXPECT_EQ(body_error<Toggle>("{\"enabled\":true} {}"), "<ok>");
  // No path in the byte reader.
  EXPECT_EQ(bytes_error<Chat>(R"({"messages":[{"role":"user"}]})"),
            "missing field `content` at line 1 column 28");
}

TEST(JsonReader, Categories) {
  // Takes the error without checking for success, so each input given to it must fail.
  auto cat = [](std::string_view in) { return read_json_body<Toggle>(in).error().category; };
  EXPECT_EQ(cat(""), JsonErrorCategory::eof);
  EXPECT_EQ(cat("{"), JsonErrorCategory::eof);
  // A string is the wrong type for this field, but a mismatched value is read first so that it can
  // be described. The input ends during that read, so the end of input is reported and not the
  // type.
  EXPECT_EQ(cat("{\"enabled\": \"x"), JsonErrorCategory::eof);
  EXPECT_EQ(cat("null"), JsonErrorCategory::data);
  // Well-formed JSON that lacks a required field is a data error, unlike the malformed texts
  // below.
  EXPECT_EQ(cat("{}"), JsonErrorCategory::data);
  EXPECT_EQ(cat("{]"), JsonErrorCategory::syntax);
  EXPECT_EQ(cat("[true,]"), JsonErrorCategory::syntax);
}

TEST(JsonReader, UnitVariants) {
  static constexpr std::string_view names[] = {"fp16", "fp32", "bf16", "quantized"};
  auto read = [](std::string_view in) -> std::string {
    JsonReader r(in, false);
    // 99 is not the index of any name, so a read that succeeded without setting the index would
    // show up as "99".
    std::size_t index = 99;
    // finish() runs only after a successful read, as a failed reader must not be used further.
    // Either failure fills in the error, which must be set before error() is called.
    if (!r.read_unit_variant(names, index) || !r.finish()) return r.error().text();
    return std::to_string(index);
  };
  EXPECT_EQ(read(R"("bf16")"), "2");
  EXPECT_EQ(read(R"({"quantized": null})"), "3");
  EXPECT_EQ(read(R"("Fp16")"),
            "unknown variant `Fp16`, expected one of `fp16`, `fp32`, `bf16`, `quantized` at line 1 column 6");
  EXPECT_EQ(read(R"({"fp16": 0})"), "invalid type: integer `0`, expected unit at line 1 column 10");
  // The object form holds exactly one entry. After its null a closing brace is due, and the comma
  // is refused at column 13, the last byte consumed.
  EXPECT_EQ(read(R"({"fp16": null, "fp32": null})"), "expected value at line 1 column 13");
  EXPECT_EQ(read(R"({"fp16": null)"), "EOF while parsing an object at line 1 column 13");
  EXPECT_EQ(read(R"(5)"), "expected value at line 1 column 1");
  // With two names the message says "`a` or `b`" instead of "one of" and a list.
  static constexpr std::string_view two[] = {"a", "b"};
  JsonReader r(R"("c")", false);
  std::size_t i;
  EXPECT_FALSE(r.read_unit_variant(two, i));
  // Compares the message member, which leaves out the line and column that text() adds.
  EXPECT_EQ(r.error().message, "unknown variant `c`, expected `a` or `b`");
}

TEST(Refusal, BodyAndQueryTexts) {
  // Declared with auto, so the error is copied and outlives the temporary result it came from.
  auto empty = read_json_body<Chat>("").error();
  EXPECT_EQ(body_refusal(empty).status, 400);
  EXPECT_EQ(body_refusal(empty).body,
            "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0");
  auto null = read_json_body<Chat>("null").error();
  EXPECT_EQ(body_refusal(null).status, 422);
  EXPECT_EQ(body_refusal(null).body,
            "Failed to deserialize the JSON body into the target type: invalid type: null, expected "
            "struct ChatRequest at line 1 column 4");
  // The same -1 gives two statuses. The 128-bit reader refuses the sign as a fault of the JSON
  // text, hence 400; the u64 reader accepts a number and then finds it out of range for the field,
  // hence 422.
  EXPECT_EQ(body_refusal(read_json_body<Scalars>(R"({"big": -1})").error()).status, 400);
  EXPECT_EQ(body_refusal(read_json_body<Scalars>(R"({"u64": -1})").error()).status, 422);
  EXPECT_EQ(content_type_refusal().status, 415);
  EXPECT_EQ(content_type_refusal().body, "Expected request with `Content-Type: application/json`");
  EXPECT_EQ(query_refusal("missing field `peer_id`").body,
            "Failed to deserialize query string: missing field `peer_id`");
  EXPECT_TRUE(is_json_content_type("application/json"));
  // The type is compared without regard to case and its parameters are ignored. A subtype ending
  // in +json counts too, but json must match as a whole, so jsonx does not.
  EXPECT_TRUE(is_json_content_type("Application/JSON; charset=utf-8"));
  EXPECT_TRUE(is_json_content_type("application/vnd.api+json"));
  EXPECT_FALSE(is_json_content_type("text/json"));
  EXPECT_FALSE(is_json_content_type("application/jsonx"));
  EXPECT_FALSE(is_json_content_type(""));
}

}  // namespace reader_test
}  // namespace kovra::json

#include "codec/json/http_body.h"

namespace kovra::json {
namespace reader_test {

TEST(HttpBody, RefusalsInOrder) {
  // The body is valid here and in the next call, so the 415 can come only from the content type.
  // An empty type is refused like a wrong one.
  auto wrong_type = read_http_json_body<testing::Toggle>("text/plain", "{\"enabled\":true}");
  ASSERT_FALSE(wrong_type.ok());
  EXPECT_EQ(wrong_type.refusal.status, 415);
  auto missing = read_http_json_body<testing::Toggle>("", "{\"enabled\":true}");
  EXPECT_EQ(missing.refusal.status, 415);
  auto data = read_http_json_body<testing::Toggle>("application/json", "{}");
  EXPECT_EQ(data.refusal.status, 422);
  EXPECT_EQ(data.refusal.body,
            "Failed to deserialize the JSON body into the target type: missing field `enabled` at line 1 column 2");
  // The status tells the two kinds of failure apart: input that breaks off gives 400, while the
  // complete {} above gives 422.
  auto syntax = read_http_json_body<testing::Toggle>("application/json", "{");
  EXPECT_EQ(syntax.refusal.status, 400);
  // Covers a content type with a parameter together with the array form of a record, and the value
  // is checked to have arrived.
  auto ok = read_http_json_body<testing::Toggle>("application/json; charset=utf-8", "[true]");
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(ok.value->enabled);
}

}  // namespace reader_test
}  // namespace kovra::json
