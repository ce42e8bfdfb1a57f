/*
 * Pins the exact text a record turns into and checks that reading it back loses nothing. A
 * json_schema overload ties each record to its JSON form, and the tests compare compact text,
 * indented text and the JsonValue tree built from one object. Text keeps the order of the field()
 * calls, while the tree sorts its keys. The tree also caps integers at 64 bits, so one object can
 * succeed as text and fail as a tree.
 */
#include "codec/json/record.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "codec/json/test_records.h"

namespace kovra::json {
namespace record_test {

struct Mixed {
  float f32 = 0;
  double big = 0;
  double mid = 0;
  double nan = 0;
  u128 wide = 0;
  std::optional<std::string> note;
  std::vector<std::string> list;
};
constexpr auto json_schema(Tag<Mixed>) {
  return record<Mixed>("Mixed", field("f32", &Mixed::f32), field("big", &Mixed::big),
                       field("mid", &Mixed::mid), field("nan", &Mixed::nan),
                       field("wide", &Mixed::wide), field("note", &Mixed::note),
                       field("list", &Mixed::list));
}

TEST(JsonRecord, CompactPrettyAndValueForms) {
  // 1e15 is the largest power of ten that a double prints in plain form, so 1e16 beside it covers
  // the switch to an exponent.
  Mixed m{0.1f, 1e16, 1e15, std::numeric_limits<double>::quiet_NaN(), 12, std::nullopt, {"a"}};
  EXPECT_EQ(write_json_compact(m),
            R"({"f32":0.1,"big":1e+16,"mid":1000000000000000.0,"nan":null,"wide":12,"note":null,"list":["a"]})");
  auto v = to_json_value(m);
  ASSERT_TRUE(v.ok());
  // The tree holds the float widened to double, which is why 0.1f shows extra digits here but not
  // in the direct text.
  EXPECT_EQ(v->to_compact(),
            R"({"big":1e+16,"f32":0.10000000149011612,"list":["a"],"mid":1000000000000000.0,"nan":null,"note":null,"wide":12})");
  EXPECT_EQ(write_json_pretty(m),
            "{\n  \"f32\": 0.1,\n  \"big\": 1e+16,\n  \"mid\": 1000000000000000.0,\n  \"nan\": null,\n"
            "  \"wide\": 12,\n  \"note\": null,\n  \"list\": [\n    \"a\"\n  ]\n}");
}

TEST(JsonRecord, WideValueFailsOnlyTheDynamicForm) {
  Mixed m;
  m.wide = static_cast<u128>(1) << 100;
  EXPECT_NE(write_json_compact(m).find("\"wide\":1267650600228229401496703205376"),
            std::string::npos);
  auto v = to_json_value(m);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().message(), "number out of range");
  // Nested in a list it fails the same way, without throwing.
  std::vector<Mixed> list(3);
  // 2^64 is the first value past the limit, and it sits behind two elements that convert without
  // error.
  list[2].wide = static_cast<u128>(1) << 64;
  auto lv = to_json_value(list);
  ASSERT_FALSE(lv.ok());
  EXPECT_EQ(lv.error().message(), "number out of range");
}

TEST(JsonRecord, RoundTripThroughReader) {
  testing::Chat c;
  c.model = "m";
  c.messages = {{"user", "hi\n\"there\""}, {"system", "\xC3\xA9"}};
  // An optional holding zero must print as 0, distinct from the null of an empty one.
  c.max_tokens = 0;
  std::string bytes = write_json_compact(c);
  EXPECT_EQ(bytes,
            R"({"model":"m","messages":[{"role":"user","content":"hi\n\"there\""},{"role":"system","content":"é"}],"stream":null,"max_tokens":0,"max_new_tokens":null})");
  auto back = read_json_bytes<testing::Chat>(bytes);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(write_json_compact(*back), bytes);
}

TEST(JsonRecord, TopLevelListsAndSets) {
  auto r = read_json_bytes<std::vector<std::string>>(R"(["a", "b"])");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->size(), 2u);
  // One element only, because an unordered set has no fixed iteration order.
  std::unordered_set<std::string> s{"x"};
  EXPECT_EQ(write_json_compact(s), R"(["x"])");
}

}  // namespace record_test
}  // namespace kovra::json
