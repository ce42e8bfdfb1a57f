/*
 * Exercises the route table and the segment decoder without a server. Lookups run against one
 * sample table whose handlers are never called: the tests read which pattern, raw parameters or
 * Allow text find() gives. The decoder is tested by itself, as find() leaves parameters
 * percent-encoded.
 */
#include "api/http/router.h"

#include <gtest/gtest.h>

namespace kovra::api::http {
namespace router_test {

// The name passed in is dropped; it only labels the line in the table.
Handler named(std::string) {
  return [](Request&) -> asio::awaitable<Reply> { co_return empty_response(bhttp::status::ok); };
}

// Order is part of the test: POST is added before GET on /scout/penalty, which makes its Allow
// text "POST,GET,HEAD".
Router table() {
  Router r;
  r.get("/health", named("health"));
  r.post("/node/toggle-participation", named("toggle"));
  r.get("/credits/:wallet", named("balance"));
  r.get("/credits/tx/:tx_id", named("tx"));
  r.post("/scout/penalty", named("penalty-post"));
  r.get("/scout/penalty", named("penalty-get"));
  r.get("/a/:x/c/:y", named("two"));
  return r;
}

TEST(Router, FindsRoutesLiteralsBeforeParameters) {
  Router r = table();
  struct Case {
    bhttp::verb method;
    std::string path;
    std::string pattern;  // empty: not a match
    std::vector<std::pair<std::string, std::string>> params;
  };
  std::vector<Case> cases = {
      {bhttp::verb::get, "/health", "/health", {}},
      {bhttp::verb::head, "/health", "/health", {}},
      {bhttp::verb::get, "/credits/tx", "/credits/:wallet", {{"wallet", "tx"}}},
      {bhttp::verb::get, "/credits/tx/abc", "/credits/tx/:tx_id", {{"tx_id", "abc"}}},
      {bhttp::verb::get, "/credits/w%20x", "/credits/:wallet", {{"wallet", "w%20x"}}},
      {bhttp::verb::get, "/scout/penalty", "/scout/penalty", {}},
      {bhttp::verb::post, "/scout/penalty", "/scout/penalty", {}},
      {bhttp::verb::get, "/a/1/c/2", "/a/:x/c/:y", {{"x", "1"}, {"y", "2"}}},
  };
  for (const Case& c : cases) {
    // The result is kept in a variable because get_if returns a pointer into it.
    Lookup l = r.find(c.method, c.path);
    auto* m = std::get_if<RouteMatch>(&l);
    // ASSERT rather than EXPECT, since the next lines read through m.
    ASSERT_NE(m, nullptr) << c.path;
    EXPECT_EQ(m->route->pattern, c.pattern) << c.path;
    EXPECT_EQ(m->raw_params, c.params) << c.path;
  }
  // Both routes share one pattern text, so the loop above would pass even with the two swapped;
  // the method tells them apart.
  Lookup get = r.find(bhttp::verb::get, "/scout/penalty");
  Lookup post = r.find(bhttp::verb::post, "/scout/penalty");
  EXPECT_EQ(std::get<RouteMatch>(get).route->method, Method::kGet);
  EXPECT_EQ(std::get<RouteMatch>(post).route->method, Method::kPost);
}

TEST(Router, UnknownPathsAndWrongMethods) {
  Router r = table();
  // Several near misses fail on empty segments: "/credits/" splits into {"credits", ""} and a
  // parameter refuses the empty one, while "//health" has an empty segment in front.
  for (std::string path : {"/", "", "health", "/health/", "/healthz", "/credits", "/credits/", "/credits/tx/a/b",
                           "//health", "/a/1/c/"}) {
    EXPECT_TRUE(std::holds_alternative<PathUnknown>(r.find(bhttp::verb::get, path))) << path;
  }
  struct Case {
    bhttp::verb method;
    std::string path;
    std::string allow;
  };
  std::vector<Case> cases = {
      {bhttp::verb::post, "/health", "GET,HEAD"},
      {bhttp::verb::get, "/node/toggle-participation", "POST"},
      {bhttp::verb::head, "/node/toggle-participation", "POST"},
      {bhttp::verb::put, "/scout/penalty", "POST,GET,HEAD"},
      {bhttp::verb::delete_, "/credits/x", "GET,HEAD"},
  };
  for (const Case& c : cases) {
    Lookup l = r.find(c.method, c.path);
    auto* m = std::get_if<MethodNotAllowed>(&l);
    ASSERT_NE(m, nullptr) << c.path;
    EXPECT_EQ(m->allow, c.allow) << c.path;
  }
}

TEST(Router, PercentDecodingOfSegments) {
  EXPECT_EQ(percent_decode_segment("a%20b").value(), "a b");
  EXPECT_EQ(percent_decode_segment("%C3%A9").value(), "\xC3\xA9");
  // A plus sign stands for a space in form data, not in a path, so it is kept.
  EXPECT_EQ(percent_decode_segment("plain+text").value(), "plain+text");
  EXPECT_FALSE(percent_decode_segment("%FF"));   // not UTF-8
  EXPECT_FALSE(percent_decode_segment("%2"));    // cut short
  EXPECT_FALSE(percent_decode_segment("%zz"));   // not hex
  EXPECT_FALSE(percent_decode_segment("%ED%A0%80"));  // a surrogate
}

}  // namespace router_test
}  // namespace kovra::api::http
