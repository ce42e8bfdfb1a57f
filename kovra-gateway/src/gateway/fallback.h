#pragma once

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/error.h"
#include "gateway/fallback_config.h"
#include "gateway/outgoing_http.h"

// The client of the central fallback service: one POST per long prompt.
namespace kovra::gateway {

// Covers the whole exchange, from name resolution to the end of the body.
inline constexpr std::chrono::seconds kFallbackTimeout{30};
// Largest reply body read.
inline constexpr size_t kFallbackBodyLimit = 32 * 1024 * 1024;

// Posts {"messages":[{"content":PROMPT,"role":"user"}],"model":"default",
// "request_id":ID,"stream":false} with Content-Type application/json to
// config.api_url on a connection of its own (https: certificates checked
// against the system store, which SSL_CERT_FILE / SSL_CERT_DIR replace;
// http is also understood). A 2xx reply's whole body, as UTF-8 with
// invalid bytes replaced, is the answer. Errors, whose texts never carry
// the URL's user information or query:
//   "fallback API request failed: <client text>"  (URL, resolution,
//       connection, TLS, sending, time-out, reply head)
//   "fallback API returned status <code> <reason>"  (outside 200..=299)
//   "failed to read fallback API response: <client text>"
// Logs INFO "triggering centralized fallback", then ERROR (fields
// request_id, err) or INFO "centralized fallback successful". The caller
// holds no lock while it waits; `timeout` is kFallbackTimeout in the node.
boost::asio::awaitable<Result<std::string>> call_centralized_fallback(
    const FallbackConfig& config, const FallbackRequest& request,
    std::chrono::steady_clock::duration timeout = kFallbackTimeout);

// The request body, compact JSON with sorted keys.
std::string fallback_request_body(const FallbackRequest& request);

}  // namespace kovra::gateway
