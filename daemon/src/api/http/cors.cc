/*
 * Parses a comma-separated origin setting into a list and derives the CORS headers of responses
 * from it. The parser trims and filters the pieces; an empty list stands for any origin, so a
 * setting that yields nothing usable opens the policy instead of closing it. Ordinary responses
 * and preflights both go through decorate, which asks allow_origin for the value to send.
 */
#include "api/http/cors.h"

#include <cstdlib>

#include "api/http/utf8.h"

namespace kovra::api::http {
namespace {

constexpr std::string_view kVary = "origin, access-control-request-method, access-control-request-headers";
constexpr std::string_view kAllowMethods = "GET,POST,OPTIONS";

// Unicode white space as UTF-8, for trimming the pieces of the setting.
std::size_t whitespace_prefix(std::string_view s) {
  static constexpr std::string_view kMultiByte[] = {
      "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
      "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
      "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
      "\xE3\x80\x80"};
  if (s.empty()) return 0;
  char c = s.front();
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  for (std::string_view w : kMultiByte) {
    if (s.starts_with(w)) return w.size();
  }
  return 0;
}

std::size_t whitespace_suffix(std::string_view s) {
  // The longest sequence in the table has 3 bytes, so tails of 1 to 3 bytes are tried, and a match
  // must fill the whole tail. For "a\xC2\xA0" the tail "\xA0" matches nothing, then "\xC2\xA0"
  // gives 2.
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    std::string_view tail = s.substr(s.size() - n);
    if (whitespace_prefix(tail) == n) return n;
  }
  return 0;
}

std::string_view trim(std::string_view s) {
  while (std::size_t n = whitespace_prefix(s)) s.remove_prefix(n);
  while (std::size_t n = whitespace_suffix(s)) s.remove_suffix(n);
  return s;
}

// What an HTTP header value may hold: tab and bytes 32-126 and 128-255.
bool valid_header_value(std::string_view s) {
  for (char ch : s) {
    // Plain char may be signed; without the cast, bytes from 128 up would be negative, pass as
    // below 32 and be refused.
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == 127 || (c < 32 && c != '\t')) return false;
  }
  return true;
}

}  // namespace

CorsPolicy CorsPolicy::from_setting(std::optional<std::string_view> setting) {
  CorsPolicy policy;
  if (!setting || !is_valid_utf8(*setting)) return policy;
  std::string_view rest = *setting;
  while (true) {
    std::size_t comma = rest.find(',');
    // For the last piece `comma` is npos, and substr then takes all that is left.
    std::string_view piece = trim(rest.substr(0, comma));
    if (!piece.empty() && valid_header_value(piece)) {
      // "*" cannot be a list entry; it plainly asks for any origin.
      if (piece == "*") return CorsPolicy();
      policy.origins_.emplace_back(piece);
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return policy;
}

CorsPolicy CorsPolicy::from_environment() {
  const char* value = std::getenv("KOVRA_CORS_ORIGINS");
  if (value == nullptr) return from_setting(std::nullopt);
  return from_setting(std::string_view(value));
}

std::optional<std::string> CorsPolicy::allow_origin(std::string_view request_origin) const {
  if (any_origin()) return std::string("*");
  for (const std::string& o : origins_) {
    // The header can carry a single origin, so the matching entry is returned, not the list.
    if (o == request_origin && !request_origin.empty()) return o;
  }
  return std::nullopt;
}

void CorsPolicy::decorate(std::string_view request_origin, Response& response) const {
  // Set even when the origin is refused, so that a cache does not reuse an answer made for one
  // origin for another.
  response.set(bhttp::field::vary, kVary);
  if (auto origin = allow_origin(request_origin)) response.set(bhttp::field::access_control_allow_origin, *origin);
}

Response CorsPolicy::preflight(std::string_view request_origin, unsigned version, bool keep_alive) const {
  Response res(bhttp::status::ok, version);
  decorate(request_origin, res);
  res.set(bhttp::field::access_control_allow_methods, kAllowMethods);
  res.set(bhttp::field::access_control_allow_headers, "*");
  res.content_length(0);
  res.keep_alive(keep_alive);
  return res;
}

}  // namespace kovra::api::http
