/*
 * Checks the byte bound on strings that come from a caller: 1024 by default, or the number a field
 * declares through Text or OptionalText. Posted is read as an HTTP body, as a caller's message and
 * as file bytes, where the bounds do not apply; Asked covers query strings. The expected refusals
 * are compared with their lengths and, for JSON, their columns, so the bodies built here must keep
 * their exact layout.
 */
#include <gtest/gtest.h>

#include <string>

#include "codec/json/http_body.h"
#include "codec/json/query.h"
#include "codec/json/record.h"

namespace kovra::json {
namespace caller_text_bound_test {

// One field under the default and one of each declared form.
struct Posted {
  std::string id;
  std::optional<std::string> note;
  std::vector<std::string> tags;
  std::string draft;
  std::optional<std::string> short_name;
};
// "id" is the one field not marked defaulted, which is why every body in these tests supplies it.
// OptionalText is the form for a std::optional<std::string> member, Text the one for a plain
// string.
constexpr auto json_schema(Tag<Posted>) {
  return record<Posted>("Posted", field("id", &Posted::id),
                        field("note", &Posted::note, Presence::defaulted),
                        field("tags", &Posted::tags, Presence::defaulted),
                        field<Text<4096>>("draft", &Posted::draft, Presence::defaulted),
                        field<OptionalText<8>>("short_name", &Posted::short_name, Presence::defaulted));
}

// For "tags" the text becomes the second element, so a refusal has to name tags[1] and not just
// the field. The text goes in unescaped and must already be valid inside a JSON string.
std::string body_with(std::string_view key, const std::string& text) {
  std::string body = R"({"id":"x",)";
  body += '"';
  body += key;
  body += R"(":)";
  body += key == "tags" ? "[\"a\",\"" + text + "\"]" : "\"" + text + "\"";
  body += '}';
  return body;
}

// Each bound is tried at its exact size and one byte over. The column is that of the closing
// quote: for "note", 17 characters come before the value and 1025 letters with two quotes follow,
// which makes 1044.
TEST(CallerTextBound, BodyStringsAreBoundedByDefaultOrByTheirField) {
  const std::size_t d = kDefaultCallerTextBytes;
  struct Case {
    std::string_view key;
    std::size_t size;
    const char* refusal;  // "" when the body reads
  };
  const Case cases[] = {
      {"note", d, ""},
      {"note", d + 1, "note: invalid length 1025, expected a string of at most 1024 bytes at line 1 column 1044"},
      {"tags", d, ""},
      {"tags", d + 1, "tags[1]: invalid length 1025, expected a string of at most 1024 bytes at line 1 column 1049"},
      {"draft", 4096, ""},
      {"draft", 4097, "draft: invalid length 4097, expected a string of at most 4096 bytes at line 1 column 4117"},
      {"short_name", 8, ""},
      {"short_name", 9, "short_name: invalid length 9, expected a string of at most 8 bytes at line 1 column 34"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + std::to_string(c.size));
    auto read = read_http_json_body<Posted>("application/json", body_with(c.key, std::string(c.size, 'a')));
    if (*c.refusal == '\0') {
      EXPECT_TRUE(read.ok()) << read.refusal.body;
      continue;
    }
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.refusal.status, 422);
    EXPECT_EQ(read.refusal.body, std::string("Failed to deserialize the JSON body into the target type: ") + c.refusal);
  }
}

TEST(CallerTextBound, TheBoundCountsDecodedBytesAndAppliesAfterADeclaredField) {
  // 1024 escapes decode to 1024 bytes: they fit though the text is 6 KiB.
  std::string escaped;
  // Each escape is six bytes of JSON and decodes to the single byte 'A', so 6144 bytes of text
  // stay exactly at the bound.
  for (std::size_t i = 0; i < kDefaultCallerTextBytes; ++i) escaped += "\\u0041";
  EXPECT_TRUE((read_http_json_body<Posted>("application/json", body_with("note", escaped)).ok()));
  // A declared field's bound ends with it: the next default field is bounded again.
  const std::string body = R"({"draft":")" + std::string(4000, 'a') + R"(","id":")" +
                           std::string(kDefaultCallerTextBytes + 1, 'b') + R"("})";
  // "draft" comes first, with 4000 bytes that only its declared 4096 allows. If that bound stayed
  // in force, the 1025 bytes of "id" would be accepted.
  auto read = read_http_json_body<Posted>("application/json", body);
  ASSERT_FALSE(read.ok());
  EXPECT_NE(read.refusal.body.find("id: invalid length 1025"), std::string::npos) << read.refusal.body;
}

// The 2 MiB text exceeds every bound in the schema, including the 8 bytes of "short_name", and
// still reads from file bytes for each form of field.
TEST(CallerTextBound, FilesAndGossipKeepReadingLongTexts) {
  const std::string long_text(2 * 1024 * 1024, 'z');
  for (std::string_view key : {"note", "tags", "draft", "short_name"}) {
    SCOPED_TRACE(std::string(key));
    auto read = read_json_bytes<Posted>(body_with(key, long_text));
    ASSERT_TRUE(read.ok()) << read.error().text();
  }
  // A caller's message outside a body is bounded like a body.
  auto message = read_json_caller_message<Posted>(body_with("note", std::string(kDefaultCallerTextBytes + 1, 'a')));
  ASSERT_FALSE(message.ok());
  // The length and column match the body case for "note", but this text does not start with the
  // field's name.
  EXPECT_EQ(message.error().text(),
            "invalid length 1025, expected a string of at most 1024 bytes at line 1 column 1044");
}

struct Asked {
  std::optional<std::string> request_id;
  std::optional<std::string> long_id;
  std::optional<std::uint32_t> limit;
};
// None of these fields is marked defaulted, yet the queries below leave some of them out: an
// optional member may be absent.
constexpr auto json_schema(Tag<Asked>) {
  return record<Asked>("Asked", field("request_id", &Asked::request_id),
                       field<OptionalText<2048>>("long_id", &Asked::long_id), field("limit", &Asked::limit));
}

// A query that breaks a bound is refused with 400, where a body gets 422, and the text gives
// neither field nor column. In the percent case 1023 letters and %41 make 1026 bytes of text but
// 1024 of value, which just fits.
TEST(CallerTextBound, QueryTextsAreBoundedLikeBodyStrings) {
  const std::string d(kDefaultCallerTextBytes, 'q');
  struct Case {
    std::string query;
    const char* refusal;
  };
  const Case cases[] = {
      {"request_id=" + d, ""},
      {"request_id=" + d + "q", "invalid length 1025, expected a string of at most 1024 bytes"},
      // Percent escapes count decoded: three bytes of text, one byte of value.
      {"request_id=" + std::string(kDefaultCallerTextBytes - 1, 'q') + "%41", ""},
      {"long_id=" + d + d, ""},
      {"long_id=" + d + d + "q", "invalid length 2049, expected a string of at most 2048 bytes"},
      // Unknown keys are skipped, never kept, so they are not bounded here.
      {"other=" + d + d + "&limit=3", ""},
  };
  for (const Case& c : cases) {
    // Shows only the start of the query and its size, since some cases run past 2000 characters.
    SCOPED_TRACE(c.query.substr(0, 20) + " " + std::to_string(c.query.size()));
    auto read = read_http_query<Asked>(c.query);
    if (*c.refusal == '\0') {
      EXPECT_TRUE(read.ok()) << read.refusal.body;
      continue;
    }
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.refusal.status, 400);
    EXPECT_EQ(read.refusal.body, std::string("Failed to deserialize query string: ") + c.refusal);
  }
}

}  // namespace caller_text_bound_test
}  // namespace kovra::json
