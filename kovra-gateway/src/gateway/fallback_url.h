#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace kovra::gateway {

// An http or https URL taken apart for one request.
struct FallbackUrl {
  bool tls = true;
  std::string host;         // without brackets for IPv6
  uint16_t port = 443;
  std::string target;       // path and query, "/" when empty
  std::string host_header;  // host, with the port when it is not the default
  // User name and password (percent-decoded) when the URL names them.
  std::optional<std::string> user;
  std::optional<std::string> password;
  // The URL without user information, query or fragment: the only form
  // that goes into error texts and logs.
  std::string display;
};

// Fails with a text that never repeats the URL (it may hold secrets).
Result<FallbackUrl> parse_fallback_url(std::string_view url);

}  // namespace kovra::gateway
