#pragma once

#include <chrono>
#include <string>

#include "core/error.h"
#include "tracing/logging_setup.h"

// Where and how spans are sent, from the standard OpenTelemetry variables.
namespace kovra::tracing {

struct OtlpConfig {
  std::string endpoint = "http://localhost:4317";  // as configured, for messages
  std::string target = "localhost:4317";           // the gRPC target, host:port
  bool tls = false;                                 // an https endpoint
  std::chrono::milliseconds timeout{10000};         // per export call
  bool gzip = false;
};

// Reads OTEL_EXPORTER_OTLP_TRACES_ENDPOINT / OTEL_EXPORTER_OTLP_ENDPOINT
// (an http:// or https:// URL, or host:port), ..._TIMEOUT (milliseconds)
// and ..._COMPRESSION ("gzip" or "none"); the traces variable wins over the
// general one, and an unset or empty variable leaves the default. A value
// that cannot be used is an error naming the variable; header values and
// the like are never read, so nothing secret can end up in the message.
Result<OtlpConfig> otlp_config_from_env(const EnvLookup& env);

}  // namespace kovra::tracing
