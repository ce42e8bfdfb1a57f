#pragma once

#include <optional>
#include <string_view>

#include "api/http/request.h"

// Guards of a server that only local clients should reach. A page on any
// web site can make the browser send requests to 127.0.0.1; two headers
// tell such requests apart, and these checks read them.
namespace kovra::api::http {

// True when a Host header value names this machine's loopback interface:
// "localhost" or a name under ".localhost" (any case, one trailing dot
// allowed), an IPv4 address in 127.0.0.0/8, or "[::1]"; each with an
// optional port. A DNS-rebinding page reaches a loopback port under its
// own host name, which this refuses.
bool is_loopback_host(std::string_view host);

// 403 with a plain-text reason when the request's Host is not a loopback
// name or address (or is missing); none when it is.
std::optional<Response> non_loopback_host_refusal(const Request& request);

// 403 with a plain-text reason when the server's origin policy lists
// origins and a WebSocket upgrade comes from a page of another one. An
// upgrade without Origin (a program, not a browser page) goes ahead.
std::optional<Response> websocket_origin_refusal(const Request& request);

}  // namespace kovra::api::http
