#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api/http/request.h"

namespace kovra::api::http {

using Handler = std::function<asio::awaitable<Reply>(Request&)>;

enum class Method { kGet, kPost };

// How HEAD treats a GET route: kRunsHandler runs the handler with all its
// effects and drops the body; kWithoutEffects runs it with
// Request::effects_allowed false, for routes whose GET removes an item.
enum class HeadMode { kRunsHandler, kWithoutEffects };

struct Route {
  Method method;
  std::string pattern;  // "/credits/:wallet": ":name" matches one non-empty segment
  Handler handler;
  HeadMode head = HeadMode::kRunsHandler;
};

// The outcome of looking a request up.
struct RouteMatch {
  const Route* route;
  std::vector<std::pair<std::string, std::string>> raw_params;  // still percent-encoded
};
struct PathUnknown {};
struct MethodNotAllowed {
  std::string allow;  // "GET,HEAD", "POST", "POST,GET,HEAD": registration order, HEAD after GET
};
using Lookup = std::variant<RouteMatch, PathUnknown, MethodNotAllowed>;

// Maps method and path to a handler. Patterns are matched segment by
// segment on the raw path; a literal segment beats a parameter, so
// "/credits/tx/:tx_id" and "/credits/:wallet" coexist. Built once, then
// read concurrently without a lock.
class Router {
 public:
  // Adds a route. The same method and pattern must not be added twice.
  Router& add(Route route);
  Router& get(std::string pattern, Handler handler, HeadMode head = HeadMode::kRunsHandler);
  Router& post(std::string pattern, Handler handler);

  // `method` is the request's method; HEAD finds GET routes. Methods other
  // than GET, HEAD and POST never match a route.
  Lookup find(bhttp::verb method, std::string_view path) const;

  const std::vector<Route>& routes() const { return routes_; }

 private:
  struct Pattern {
    std::vector<std::string> segments;  // ":name" for a parameter
    std::vector<std::size_t> route_indexes;
  };

  // The pattern a path matches best, or nullptr.
  const Pattern* match(std::string_view path,
                       std::vector<std::pair<std::string, std::string>>* params) const;

  std::vector<Route> routes_;
  std::vector<Pattern> patterns_;
  // Patterns without parameters by their path. A path that equals one of
  // them matches it best, so most lookups end here without splitting.
  std::map<std::string, std::size_t, std::less<>> literal_patterns_;
};

// Percent-decodes one path segment; none when an escape is malformed or
// the result is not UTF-8.
std::optional<std::string> percent_decode_segment(std::string_view raw);

}  // namespace kovra::api::http
