// The operator pages as the server hands them out; how they render and
// behave is tested in Chromium (interop/operator_pages_browser_test.cc).
#include <gtest/gtest.h>

#include "api/control_router_test_support.h"
#include "api/http/test_client.h"
#include "api/operator_pages.h"

namespace kovra::api {
namespace operator_pages_test {

using http::bhttp::field;
using http::bhttp::status;
using http::bhttp::verb;
using http::testing::fetch;

// The pages are fetched over HTTP through port(), so headers, length and method rules are checked
// as a client meets them.
class OperatorPagesServed : public testing::ControlRouterTest {
 protected:
  OperatorPagesServed() : ControlRouterTest("operator_pages_served_reputation.json") {}
};

TEST_F(OperatorPagesServed, FixedHtmlWithItsContentType) {
  for (const char* path : {"/node/ui", "/dashboard"}) {
    // Two fetches with equal bodies show that nothing of the moment, such as a status value, is
    // written into the page on the server.
    auto first = fetch(port(), verb::get, path);
    auto again = fetch(port(), verb::get, path);
    EXPECT_EQ(first.result(), status::ok) << path;
    EXPECT_EQ(first[field::content_type], "text/html; charset=utf-8") << path;
    EXPECT_EQ(first.body(), again.body()) << path;
    EXPECT_EQ(first.body().rfind("<!doctype html>", 0), 0u) << path;
    // HEAD has to announce the length of the GET body.
    auto head = fetch(port(), verb::head, path);
    EXPECT_EQ(head.result(), status::ok);
    EXPECT_EQ(head[field::content_length], std::to_string(first.body().size()));
    EXPECT_EQ(fetch(port(), verb::post, path, "{}").result(), status::method_not_allowed) << path;
  }
  // Comparing with the constants ties each path to its own page; the checks in the loop would also
  // pass with the two pages swapped.
  EXPECT_EQ(fetch(port(), verb::get, "/node/ui").body(), std::string(kNodeUiPage));
  EXPECT_EQ(fetch(port(), verb::get, "/dashboard").body(), std::string(kDashboardPage));
}

}  // namespace operator_pages_test
}  // namespace kovra::api
