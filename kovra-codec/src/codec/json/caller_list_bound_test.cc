/*
 * Checks how many elements JSON from a caller may hold in a list, a free-form value or a record:
 * 1024 by default, or the bound a field declares through ListOf. The same Listed schema is read as
 * an HTTP body, as a caller's message and as file bytes, and only the file route takes lists of
 * any tested size. The last test gives the reader a memory account and checks what is charged to
 * it and how running out is reported.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/json/http_body.h"
#include "codec/json/record.h"
#include "codec/json/value_reader.h"

namespace kovra::json {
namespace caller_list_bound_test {

// One list under the default, one declaring more, one of lists.
struct Listed {
  std::vector<std::string> ids;
  std::vector<std::uint32_t> tokens;
  std::vector<std::vector<std::uint32_t>> rows;
  std::optional<JsonValue> extra;
};
// Every field is defaulted, so a test body can name just the one it is about. The number in ListOf
// is the element bound; the inner list of "rows" is given none.
constexpr auto json_schema(Tag<Listed>) {
  return record<Listed>("Listed", field("ids", &Listed::ids, Presence::defaulted),
                        field<ListOf<Codec<std::uint32_t>, 4096>>("tokens", &Listed::tokens, Presence::defaulted),
                        field<ListOf<ListOf<Codec<std::uint32_t>>, 2048>>("rows", &Listed::rows,
                                                                           Presence::defaulted),
                        field("extra", &Listed::extra, Presence::defaulted));
}

// list_of(3, "7") gives [7,7,7], and n = 0 gives []. The element is pasted as is, so it must
// already be JSON, quotes included.
std::string list_of(std::size_t n, std::string_view element) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i != 0) out += ',';
    out += element;
  }
  return out + "]";
}

// Keys are numbered (k0, k1, ...) so that no two are equal and the entry count is not blurred by
// duplicates.
std::string object_of(std::size_t n) {
  std::string out = "{";
  for (std::size_t i = 0; i < n; ++i) {
    if (i != 0) out += ',';
    out += "\"k" + std::to_string(i) + "\":0";
  }
  return out + "}";
}

// The length reported is that of the whole list, 1029 and not 1025, so counting goes on after the
// bound is passed. The column is that of the closing bracket: 7 characters of {"ids": plus 4117 of
// list make 4124. The last case has only keys unknown to Listed, which still count as entries, and
// its text names no field.
TEST(CallerListBound, BodyListsAreBoundedByDefaultOrByTheirField) {
  const std::size_t d = kDefaultCallerElements;
  struct Case {
    std::string name;
    std::string body;
    std::string refusal;  // the text after "Failed to deserialize ...: "; "" when the body reads
  };
  const std::vector<Case> cases = {
      {"ids at the default", R"({"ids":)" + list_of(d, "\"a\"") + "}", ""},
      {"ids past it", R"({"ids":)" + list_of(d + 5, "\"a\"") + "}",
       "ids: invalid length 1029, expected a sequence of at most 1024 elements at line 1 column 4124"},
      {"tokens at their declared bound", R"({"tokens":)" + list_of(4096, "7") + "}", ""},
      {"tokens past it", R"({"tokens":)" + list_of(4097, "7") + "}",
       "tokens: invalid length 4097, expected a sequence of at most 4096 elements at line 1 column 8205"},
      // The declared bound is the outer list's; each inner one takes the default.
      {"rows declared, inner at the default", R"({"rows":)" + list_of(2048, list_of(d, "1")) + "}", ""},
      {"an inner row past the default", R"({"rows":[[1],)" + list_of(d + 1, "1") + "]}",
       "rows[1]: invalid length 1025, expected a sequence of at most 1024 elements at line 1 column 2064"},
      {"a free-form object past the default", R"({"extra":)" + object_of(d + 1) + "}",
       "extra: invalid length 1025, expected a map of at most 1024 entries at line 1 column 9150"},
      {"a free-form array past the default", R"({"extra":)" + list_of(d + 1, "null") + "}",
       "extra: invalid length 1025, expected a sequence of at most 1024 elements at line 1 column 5135"},
      {"a record with too many keys", object_of(d + 1),
       "invalid length 1025, expected a map of at most 1024 entries at line 1 column 9141"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_http_json_body<Listed>("application/json", c.body);
    if (c.refusal.empty()) {
      EXPECT_TRUE(read.ok()) << read.refusal.body;
      continue;
    }
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.refusal.status, 422);
    EXPECT_EQ(read.refusal.body, "Failed to deserialize the JSON body into the target type: " + c.refusal);
  }
}

// One body breaks two bounds, 100,000 ids and 5000 entries in "extra". It reads in full from file
// bytes, while the same bytes as a caller's message are refused.
TEST(CallerListBound, FilesAndGossipTakeAnyNumberButCallersMessagesDoNot) {
  const std::string body = R"({"ids":)" + list_of(100'000, "\"a\"") + R"(,"extra":)" + object_of(5000) + "}";
  auto file = read_json_bytes<Listed>(body);
  ASSERT_TRUE(file.ok()) << file.error().text();
  EXPECT_EQ(file->ids.size(), 100'000u);
  auto message = read_json_caller_message<Listed>(body);
  ASSERT_FALSE(message.ok());
  EXPECT_NE(message.error().text().find("expected a sequence of at most 1024 elements"), std::string::npos);
}

TEST(CallerListBound, AMalformedTailPastTheBoundIsASyntaxError) {
  // A trailing comma inside the list, past its bound.
  std::string list = list_of(2000, "\"a\"");
  // Removes the closing bracket so that ",]" can follow the last element.
  list.pop_back();
  auto read = read_http_json_body<Listed>("application/json", R"({"ids":)" + list + ",]}");
  ASSERT_FALSE(read.ok());
  // 400 stands for a syntax error, where an excessive length alone gives 422. The list is already
  // past 1024 elements when the fault comes, so the length refusal must wait until the rest has
  // been parsed.
  EXPECT_EQ(read.refusal.status, 400);
}

// A decoded-memory account that can hold `room` bytes.
class Room final : public DecodedMemory {
 public:
  explicit Room(std::size_t room) : room_(room) {}
  // A request that does not fit is turned down whole and leaves taken_ as it was, so the total
  // stays within room_.
  bool take(std::size_t bytes) override {
    if (taken_ + bytes > room_) return false;
    taken_ += bytes;
    return true;
  }
  std::size_t taken() const { return taken_; }

 private:
  std::size_t room_;
  std::size_t taken_ = 0;
};

TEST(CallerListBound, ADecodedBodyIsChargedAsItIsBuiltAndRefusedWhenItDoesNotFit) {
  // 1,000 ids of 40 bytes: each a string slot and a heap block of 41
  // bytes, which the heap takes as 64.
  const std::string id(40, 'p');
  const std::string body = R"({"ids":)" + list_of(1000, "\"" + id + "\"") + "}";
  Room plenty(64 << 20);
  auto read = read_json_body<Listed>(body, &plenty);
  ASSERT_TRUE(read.ok()) << read.error().text();
  // The slots are counted by capacity, not size, because spare slots of the vector occupy memory
  // too; the 1000 heap blocks add 64,000 bytes.
  const std::size_t held = read->ids.capacity() * sizeof(std::string) + 1000 * 64;
  // Counted in 4 KiB steps: at most one step short of what the body holds.
  EXPECT_LE(plenty.taken(), held);
  EXPECT_GE(plenty.taken() + 4096, held);

  // 16 KiB is well below the 64,000 bytes of the heap blocks alone, so the charge must fail
  // partway through the list.
  Room little(16 << 10);
  auto refused = read_http_json_body<Listed>("application/json", body);
  ASSERT_TRUE(refused.ok());  // no account: not counted
  auto short_of_room = read_json_body<Listed>(body, &little);
  ASSERT_FALSE(short_of_room.ok());
  // Running out of room has a category of its own, which body_refusal turns into 503: the body
  // itself is not at fault, as the read with no account just above shows.
  EXPECT_EQ(short_of_room.error().category, JsonErrorCategory::memory);
  const Refusal refusal = body_refusal(short_of_room.error());
  EXPECT_EQ(refusal.status, 503);
  EXPECT_EQ(refusal.body, "Too many request bodies in flight");
  EXPECT_LE(little.taken(), 16u << 10);
}

}  // namespace caller_list_bound_test
}  // namespace kovra::json
