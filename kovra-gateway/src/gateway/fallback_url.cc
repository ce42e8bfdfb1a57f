#include "gateway/fallback_url.h"

#include <cctype>

namespace kovra::gateway {
namespace {

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    const int hi = i + 1 < text.size() ? hex_value(text[i + 1]) : -1;
    const int lo = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

bool valid_host_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

}  // namespace

Result<FallbackUrl> parse_fallback_url(std::string_view url) {
  FallbackUrl out;
  std::string_view rest;
  if (url.empty()) return Error("invalid URL: empty");
  if (starts_with_ignoring_case(url, "https://")) {
    rest = url.substr(8);
  } else if (starts_with_ignoring_case(url, "http://")) {
    out.tls = false;
    out.port = 80;
    rest = url.substr(7);
  } else {
    return Error("invalid URL: scheme must be http or https");
  }
  const size_t authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view after = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);

  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    const size_t colon = userinfo.find(':');
    auto user = percent_decode(userinfo.substr(0, colon));
    if (!user) return Error("invalid URL: malformed user information");
    out.user = std::move(*user);
    if (colon != std::string_view::npos) {
      auto password = percent_decode(userinfo.substr(colon + 1));
      if (!password) return Error("invalid URL: malformed user information");
      out.password = std::move(*password);
    }
  }

  std::string_view port_text;
  bool bracketed = false;
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return Error("invalid URL: malformed IPv6 host");
    out.host = std::string(authority.substr(1, close - 1));
    bracketed = true;
    const std::string_view tail = authority.substr(close + 1);
    if (!tail.empty()) {
      if (tail.front() != ':') return Error("invalid URL: malformed host");
      port_text = tail.substr(1);
    }
    for (char c : out.host) {
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') {
        return Error("invalid URL: malformed IPv6 host");
      }
    }
  } else {
    const size_t colon = authority.rfind(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
    for (char c : out.host) {
      if (!valid_host_char(c)) return Error("invalid URL: invalid host character");
    }
  }
  if (out.host.empty()) return Error("invalid URL: empty host");
  const uint16_t default_port = out.port;
  if (!port_text.empty()) {
    uint32_t port = 0;
    for (char c : port_text) {
      if (c < '0' || c > '9') return Error("invalid URL: invalid port number");
      port = port * 10 + static_cast<uint32_t>(c - '0');
      if (port > 65535) return Error("invalid URL: invalid port number");
    }
    out.port = static_cast<uint16_t>(port);
  }

  const size_t fragment = after.find('#');
  const std::string_view target = after.substr(0, fragment);
  out.target = target.empty() || target.front() != '/' ? "/" + std::string(target) : std::string(target);
  const std::string_view path = target.substr(0, target.find('?'));

  const std::string shown_host = bracketed ? "[" + out.host + "]" : out.host;
  out.host_header = out.port == default_port ? shown_host : shown_host + ":" + std::to_string(out.port);
  out.display = std::string(out.tls ? "https://" : "http://") + out.host_header +
                (path.empty() ? std::string("/") : std::string(path));
  return out;
}

}  // namespace kovra::gateway
