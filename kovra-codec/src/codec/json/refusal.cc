/*
 * Maps failed reads of a request to an HTTP status with a plain-text body, and decides whether a
 * content type counts as JSON. The functions keep no state.
 */
#include "codec/json/refusal.h"

#include <cctype>

namespace kovra::json {
namespace {

std::string lower_trimmed(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  std::string out(s.substr(b, e - b));
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

Refusal body_refusal(const JsonReadError& error) {
  // Data errors share the 422 wording with route rule failures, so both reach the client in one
  // format.
  if (error.category == JsonErrorCategory::data) return body_data_refusal(error.text());
  if (error.category == JsonErrorCategory::memory) return {503, error.message};
  return {400, "Failed to parse the request body as JSON: " + error.text()};
}

Refusal body_data_refusal(std::string_view text) {
  return {422, "Failed to deserialize the JSON body into the target type: " + std::string(text)};
}

Refusal content_type_refusal() {
  return {415, "Expected request with `Content-Type: application/json`"};
}

Refusal query_refusal(std::string_view error_text) {
  return {400, "Failed to deserialize query string: " + std::string(error_text)};
}

bool is_json_content_type(std::string_view content_type) {
  // Without a ';', find gives npos and substr keeps the whole string, so parameters are optional.
  std::string essence = lower_trimmed(content_type.substr(0, content_type.find(';')));
  std::size_t slash = essence.find('/');
  if (slash == std::string::npos || essence.substr(0, slash) != "application") return false;
  std::string sub = essence.substr(slash + 1);
  if (sub == "json") return true;
  // The size test demands a name before the suffix: "problem+json" passes, while a bare "+json" is
  // exactly 5 characters and is refused.
  return sub.size() > 5 && sub.compare(sub.size() - 5, 5, "+json") == 0;
}

}  // namespace kovra::json
