/*
 * Judges requests by their headers: Host must name this machine, and the Origin of a WebSocket
 * upgrade must pass the CORS policy. Both checks return a finished 403 or nothing, so a caller
 * sends what it gets or carries on. Host names are judged by their text, without a lookup.
 */
#include "api/http/loopback_guard.h"

#include <algorithm>
#include <cctype>
#include <string>

#include <boost/asio/ip/address.hpp>

#include "api/http/server.h"

namespace kovra::api::http {
namespace {

bool all_digits(std::string_view s) {
  // Five digits are enough for the highest port, 65535. An empty port fails, so "localhost:" is
  // refused.
  return !s.empty() && s.size() <= 5 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_localhost_name(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Names under .localhost never leave the machine (RFC 6761), so no one
  // else can point them at an address.
  return lower == "localhost" || (lower.size() > 10 && lower.ends_with(".localhost"));
}

}  // namespace

bool is_loopback_host(std::string_view host) {
  boost::system::error_code ec;
  if (host.starts_with('[')) {
    std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && !(rest.front() == ':' && all_digits(rest.substr(1)))) return false;
    // For "[::1]:8080" `close` is 4, so this parses the 3 characters "::1", and `rest` was
    // ":8080".
    auto v6 = boost::asio::ip::make_address_v6(std::string(host.substr(1, close - 1)), ec);
    return !ec && v6.is_loopback();
  }
  // An unbracketed "::1" splits at its last colon into ":" and port "1"; ":" is then neither an
  // address nor a local name.
  std::size_t colon = host.rfind(':');
  if (colon != std::string_view::npos) {
    if (!all_digits(host.substr(colon + 1))) return false;
    host = host.substr(0, colon);
  }
  if (host.empty()) return false;
  // Dotted decimal only (inet_pton), as browsers write an address.
  auto v4 = boost::asio::ip::make_address_v4(std::string(host), ec);
  // Text that parses as an address is settled here; the rest is tried as a name.
  if (!ec) return v4.is_loopback();
  return is_localhost_name(host);
}

std::optional<Response> non_loopback_host_refusal(const Request& request) {
  if (is_loopback_host(request.header("host"))) return std::nullopt;
  return text_response(bhttp::status::forbidden,
                       "Host header does not name a loopback address; this API listens on loopback only "
                       "and serves local clients by localhost, 127.0.0.1 or [::1]");
}

std::optional<Response> websocket_origin_refusal(const Request& request) {
  if (request.connection == nullptr) return std::nullopt;
  const CorsPolicy& cors = request.connection->cors();
  std::string_view origin = request.header("origin");
  // Browsers send Origin with a WebSocket handshake, so a request without one comes from another
  // kind of client and passes.
  if (cors.any_origin() || origin.empty() || cors.allow_origin(origin)) return std::nullopt;
  return text_response(bhttp::status::forbidden, "Origin not allowed by KOVRA_CORS_ORIGINS");
}

}  // namespace kovra::api::http
