/*
 * Checks read_query and parse_query_pairs through one small record, Next, whose fields cover text,
 * u32, u64 and bool. The first test compares error texts in a table, the second looks at decoded
 * values and at the raw pairs.
 */
#include "codec/json/query.h"

#include <gtest/gtest.h>

namespace kovra::json {
namespace query_test {

struct Next {
  std::optional<std::string> model_id;
  std::uint32_t current_layer = 0;
  std::optional<std::uint64_t> limit;
  std::optional<bool> is_mobile;
};
constexpr auto json_schema(Tag<Next>) {
  return record<Next>("Next", field("model_id", &Next::model_id),
                      field("current_layer", &Next::current_layer), field("limit", &Next::limit),
                      field("is_mobile", &Next::is_mobile));
}

// Folds success into the marker `<ok>`, so that accepted and refused queries fit in one table.
std::string err(std::string_view q) {
  auto r = read_query<Next>(q);
  return r.ok() ? "<ok>" : r.error().message();
}

// The order of checks shows in the repeated keys: pairs are converted as they are met, so `x`
// fails before the second `current_layer` is seen, while a good first value lets the duplicate be
// reported. Unknown names may repeat freely.
TEST(Query, ConversionsAndRejections) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "missing field `current_layer`"},
      {"current_layer=4294967295", "<ok>"},
      {"current_layer=4294967296", "number too large to fit in target type"},
      {"current_layer=-1", "invalid digit found in string"},
      {"current_layer=1.0", "invalid digit found in string"},
      {"current_layer=+", "invalid digit found in string"},
      {"current_layer=", "cannot parse integer from empty string"},
      {"current_layer", "cannot parse integer from empty string"},
      {"current_layer=x&current_layer=1", "invalid digit found in string"},
      {"current_layer=1&current_layer=x", "duplicate field `current_layer`"},
      {"current_layer=1&limit=", "cannot parse integer from empty string"},
      {"current_layer=1&limit=18446744073709551616", "number too large to fit in target type"},
      {"current_layer=1&is_mobile=1", "provided string was not `true` or `false`"},
      {"current_layer=1&is_mobile=TRUE", "provided string was not `true` or `false`"},
      {"current_layer=1&is_mobile=", "provided string was not `true` or `false`"},
      {"Current_layer=3", "missing field `current_layer`"},
      {"x=1&x=2&&y&current_layer=0", "<ok>"},
      {"model_id=a&model_id=a&current_layer=1", "duplicate field `model_id`"},
  };
  for (auto [q, want] : cases) EXPECT_EQ(err(q), want) << q;
}

TEST(Query, DecodingAndValues) {
  // Keys are decoded before they are matched, so `cur%72ent_layer` names the field. The same `+`
  // is a sign for the number and a space in the text.
  auto r = read_query<Next>("cur%72ent_layer=+7&model_id=a+b&limit=007&is_mobile=true");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->current_layer, 7u);
  EXPECT_EQ(r->model_id, "a b");
  EXPECT_EQ(r->limit, 7u);
  EXPECT_EQ(r->is_mobile, true);
  auto e = read_query<Next>("current_layer=1&model_id=");
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->model_id, "");
  EXPECT_FALSE(e->limit.has_value());
  // `%ff` decodes to a lone byte that is not UTF-8, hence U+FFFD; `%zz` and the final `%` are not
  // escapes and stay literal.
  auto pairs = parse_query_pairs("a+b%20c=%ff&%zz=1%");
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0].key, "a b c");
  EXPECT_EQ(pairs[0].value, "\xEF\xBF\xBD");
  EXPECT_EQ(pairs[1].key, "%zz");
  EXPECT_EQ(pairs[1].value, "1%");
}

}  // namespace query_test
}  // namespace kovra::json
