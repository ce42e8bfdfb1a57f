/*
 * Runs literal query strings through json::read_query for the route records, first for the exact
 * rejection texts and then for the decoded values.
 */
#include "wire/queries.h"

#include <gtest/gtest.h>

namespace kovra::wire {
namespace queries_test {

// T appears only in the body, so each call must name it. The text returned is the message alone,
// without a position.
template <class T>
std::string err(std::string_view q) {
  auto r = json::read_query<T>(q);
  return r.ok() ? "<ok>" : r.error().message();
}

TEST(QueryRecords, RejectionTexts) {
  EXPECT_EQ(err<LayersNextQuery>(""), "missing field `current_layer`");
  EXPECT_EQ(err<PopResultQuery>(""), "<ok>");
  EXPECT_EQ(err<LedgerExportQuery>(""), "<ok>");
  EXPECT_EQ(err<ForwardResultQuery>(""), "<ok>");
  EXPECT_EQ(err<PowChallengeQuery>("hardware_concurrency=8"), "missing field `peer_id`");
  // Equal values do not excuse a repeated key.
  EXPECT_EQ(err<PowChallengeQuery>("peer_id=p&peer_id=p"), "duplicate field `peer_id`");
  EXPECT_EQ(err<PowChallengeQuery>("peer_id=p&is_mobile=1"), "provided string was not `true` or `false`");
  EXPECT_EQ(err<LedgerExportQuery>("from_height=x"), "invalid digit found in string");
  // A key without `=` counts as having an empty value, which is no integer.
  EXPECT_EQ(err<LedgerExportQuery>("limit"), "cannot parse integer from empty string");
  EXPECT_EQ(err<BrowserLayerWorkQuery>(""), "missing field `session_id`");
  EXPECT_EQ(err<ForwardResultQuery>("step_id=a&step_id=b"), "duplicate field `step_id`");
}

TEST(QueryRecords, Values) {
  // Unknown keys may repeat, and neither an empty pair between two `&` nor a bare unknown key
  // stops the read.
  auto s = json::read_query<BrowserLayerWorkQuery>("session_id=s&x=1&x=2&&y");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->session_id, "s");
  // Numbers are decimal with leading zeros and a plus sign allowed, so `007` gives 7 and `+5`
  // gives 5. Percent escapes are decoded, so `a%20b` becomes `a b`.
  auto n = json::read_query<LayersNextQuery>("current_layer=007&model_id=a%20b&limit=+5");
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(n->current_layer, 7u);
  EXPECT_EQ(n->model_id, "a b");
  EXPECT_EQ(n->limit, 5u);
  auto p = json::read_query<PowChallengeQuery>("peer_id=p&hardware_concurrency=8&is_mobile=false");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->hardware_concurrency, 8u);
  EXPECT_EQ(p->is_mobile, false);
  // An empty value is still a value: the optional holds an empty string.
  auto pop = json::read_query<PopResultQuery>("request_id=");
  ASSERT_TRUE(pop.ok());
  EXPECT_EQ(pop->request_id, "");
}

}  // namespace queries_test
}  // namespace kovra::wire
