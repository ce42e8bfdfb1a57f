#include "tracing/otlp_config.h"

#include <charconv>
#include <cstdint>
#include <string_view>

#include "core/utf8.h"

namespace kovra::tracing {
namespace {

// The trace-specific variable when it holds a value, else the general one.
struct Setting {
  const char* name = nullptr;
  std::string value;
};

std::optional<Setting> read_setting(const EnvLookup& env, const char* traces_name, const char* general_name) {
  for (const char* name : {traces_name, general_name}) {
    std::optional<std::string> v = env ? env(name) : std::nullopt;
    if (v && !v->empty() && is_valid_utf8(*v)) return Setting{name, std::move(*v)};
  }
  return std::nullopt;
}

std::optional<uint64_t> parse_decimal(std::string_view s) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

Error bad(const Setting& s, std::string_view why) {
  return Error(std::string(s.name) + " " + std::string(why));
}

// Fills target and tls from an endpoint. The value itself stays out of the
// messages: a URL may carry credentials.
Status apply_endpoint(const Setting& s, OtlpConfig& config) {
  std::string_view rest = s.value;
  std::string_view default_port = "4317";
  size_t scheme_end = rest.find("://");
  if (scheme_end != std::string_view::npos) {
    std::string_view scheme = rest.substr(0, scheme_end);
    if (scheme == "http") {
      default_port = "80";
    } else if (scheme == "https") {
      default_port = "443";
      config.tls = true;
    } else {
      return bad(s, "must be an http:// or https:// URL");
    }
    rest.remove_prefix(scheme_end + 3);
  }
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return bad(s, "must not carry user credentials");
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return bad(s, "has an unclosed IPv6 address");
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad(s, "has text after its IPv6 address");
      port = after.substr(1);
    }
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty() || host == "[]") return bad(s, "names no host");
  const bool bracketed = host.starts_with('[');
  for (char c : host) {
    if (c == ' ' || c == '\t' || (c == ':' && !bracketed)) return bad(s, "has an invalid host");
  }
  if (port.empty()) port = default_port;
  auto port_number = parse_decimal(port);
  if (!port_number || *port_number == 0 || *port_number > 65535) return bad(s, "has an invalid port");
  config.endpoint = s.value;
  config.target = std::string(host) + ":" + std::to_string(*port_number);
  return ok_status();
}

}  // namespace

Result<OtlpConfig> otlp_config_from_env(const EnvLookup& env) {
  OtlpConfig config;
  if (auto s = read_setting(env, "OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "OTEL_EXPORTER_OTLP_ENDPOINT")) {
    if (Status st = apply_endpoint(*s, config); !st.ok()) return st.error();
  }
  if (auto s = read_setting(env, "OTEL_EXPORTER_OTLP_TRACES_TIMEOUT", "OTEL_EXPORTER_OTLP_TIMEOUT")) {
    auto ms = parse_decimal(s->value);
    if (!ms || *ms == 0 || *ms > 24ull * 3600 * 1000) {
      return bad(*s, "must be a whole number of milliseconds between 1 and 86400000");
    }
    config.timeout = std::chrono::milliseconds(*ms);
  }
  if (auto s = read_setting(env, "OTEL_EXPORTER_OTLP_TRACES_COMPRESSION", "OTEL_EXPORTER_OTLP_COMPRESSION")) {
    if (s->value == "gzip") {
      config.gzip = true;
    } else if (s->value != "none") {
      return bad(*s, "must be \"gzip\" or \"none\"");
    }
  }
  return config;
}

}  // namespace kovra::tracing
