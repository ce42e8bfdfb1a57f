#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/http/request.h"

namespace kovra::api::http {

// The one cross-origin policy in front of the control router: methods GET,
// POST and OPTIONS, any request header, no credentials, and origins from a
// list or any origin. Immutable once built; read concurrently.
class CorsPolicy {
 public:
  // Any origin.
  CorsPolicy() = default;

  // From the text of KOVRA_CORS_ORIGINS (none when unset or not UTF-8):
  // comma-separated origins, each trimmed of white space; empty pieces and
  // pieces with control bytes are dropped. No usable piece, or a piece that
  // is exactly "*", means any origin.
  static CorsPolicy from_setting(std::optional<std::string_view> setting);
  // Reads KOVRA_CORS_ORIGINS from the environment.
  static CorsPolicy from_environment();

  bool any_origin() const { return origins_.empty(); }
  const std::vector<std::string>& origins() const { return origins_; }

  // The Access-Control-Allow-Origin value for a request's Origin header
  // (empty when the request has none); none means send no such header.
  std::optional<std::string> allow_origin(std::string_view request_origin) const;

  // Adds Vary and, when the origin rule gives one, Access-Control-Allow-Origin.
  void decorate(std::string_view request_origin, Response& response) const;

  // The answer to any OPTIONS request: 200, empty body, CORS headers.
  Response preflight(std::string_view request_origin, unsigned version, bool keep_alive) const;

 private:
  std::vector<std::string> origins_;  // empty: any origin
};

}  // namespace kovra::api::http
