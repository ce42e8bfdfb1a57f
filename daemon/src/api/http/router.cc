/*
 * Keeps routes grouped by pattern and finds the one for a method and a raw path. add() joins a
 * route to an equal pattern or opens a new one. find() lets match() pick the best pattern by path
 * alone, then looks among its routes for the method, so a known path with the wrong method is told
 * apart from an unknown path. The tables refer to each other by index, since growing vectors move
 * their elements; a RouteMatch does point into routes_, so all routes must be added before lookups
 * begin.
 */
#include "api/http/router.h"

#include <cassert>

#include "api/http/utf8.h"

namespace kovra::api::http {
namespace {

bool is_param(std::string_view segment) { return !segment.empty() && segment.front() == ':'; }

// Splits "/a/b" into {"a", "b"}; "/" gives {""}. The path must start with "/".
std::vector<std::string_view> split_path(std::string_view path) {
  // The pieces are views into path, and empty ones are kept: "/health/" gives {"health", ""}, two
  // segments, so it does not match "/health".
  std::vector<std::string_view> out;
  std::size_t start = 1;
  while (true) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(path.substr(start));
      return out;
    }
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> percent_decode_segment(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out.push_back(raw[i]);
      continue;
    }
    // Both digits must be there: for "%2", i is 0 and the size 2, so 0 + 2 >= 2 ends it. In "%20"
    // the digits give 2 * 16 + 0 = 32, a space.
    if (i + 2 >= raw.size()) return std::nullopt;
    int hi = hex_digit(raw[i + 1]), lo = hex_digit(raw[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  // Checked on the whole result, since one character may be spread over several escapes, as in
  // "%C3%A9".
  if (!is_valid_utf8(out)) return std::nullopt;
  return out;
}

Router& Router::add(Route route) {
  assert(!route.pattern.empty() && route.pattern.front() == '/');
  // Copied into strings because the views point into route.pattern, and the route is moved away
  // below.
  std::vector<std::string> segments;
  for (std::string_view s : split_path(route.pattern)) segments.emplace_back(s);
  routes_.push_back(std::move(route));
  for (Pattern& p : patterns_) {
    if (p.segments == segments) {
      for ([[maybe_unused]] std::size_t i : p.route_indexes) assert(routes_[i].method != routes_.back().method);
      p.route_indexes.push_back(routes_.size() - 1);
      return *this;
    }
  }
  bool literal = true;
  for (const std::string& s : segments) literal = literal && !is_param(s);
  // patterns_.size() is the index the new pattern gets from the push_back that follows, so this
  // must run before it.
  if (literal) literal_patterns_.emplace(routes_.back().pattern, patterns_.size());
  patterns_.push_back(Pattern{std::move(segments), {routes_.size() - 1}});
  return *this;
}

Router& Router::get(std::string pattern, Handler handler, HeadMode head) {
  return add(Route{Method::kGet, std::move(pattern), std::move(handler), head});
}

Router& Router::post(std::string pattern, Handler handler) {
  return add(Route{Method::kPost, std::move(pattern), std::move(handler)});
}

const Router::Pattern* Router::match(std::string_view path,
                                     std::vector<std::pair<std::string, std::string>>* params) const {
  if (path.empty() || path.front() != '/') return nullptr;
  if (auto it = literal_patterns_.find(path); it != literal_patterns_.end()) return &patterns_[it->second];
  std::vector<std::string_view> segments = split_path(path);
  const Pattern* best = nullptr;
  for (const Pattern& p : patterns_) {
    if (p.segments.size() != segments.size()) continue;
    bool fits = true;
    for (std::size_t i = 0; i < segments.size() && fits; ++i) {
      const std::string& want = p.segments[i];
      fits = is_param(want) ? !segments[i].empty() : want == segments[i];
    }
    if (!fits) continue;
    if (best == nullptr) {
      best = &p;
      continue;
    }
    // At the first position where they differ in kind, a literal wins.
    for (std::size_t i = 0; i < segments.size(); ++i) {
      bool bp = is_param(best->segments[i]), np = is_param(p.segments[i]);
      // For "/a/b/c", "/a/b/:y" beats "/a/:x/c": they first differ in kind at index 1, where
      // "/a/b/:y" is literal. The break keeps later segments from deciding; with no difference in
      // kind, the earlier pattern stays.
      if (bp != np) {
        if (bp) best = &p;
        break;
      }
    }
  }
  if (best != nullptr && params != nullptr) {
    for (std::size_t i = 0; i < segments.size(); ++i) {
      if (is_param(best->segments[i])) params->emplace_back(best->segments[i].substr(1), std::string(segments[i]));
    }
  }
  return best;
}

Lookup Router::find(bhttp::verb method, std::string_view path) const {
  std::vector<std::pair<std::string, std::string>> params;
  const Pattern* p = match(path, &params);
  if (p == nullptr) return PathUnknown{};
  // Stays empty for other methods, so no route fits and the loop collects the whole Allow list.
  std::optional<Method> want;
  if (method == bhttp::verb::get || method == bhttp::verb::head) want = Method::kGet;
  if (method == bhttp::verb::post) want = Method::kPost;
  std::string allow;
  for (std::size_t i : p->route_indexes) {
    const Route& r = routes_[i];
    if (want && r.method == *want) return RouteMatch{&r, std::move(params)};
    if (!allow.empty()) allow += ',';
    allow += r.method == Method::kGet ? "GET,HEAD" : "POST";
  }
  return MethodNotAllowed{std::move(allow)};
}

}  // namespace kovra::api::http
