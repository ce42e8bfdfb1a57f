#pragma once

#include <functional>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "core/env_lookup.h"
#include "core/error.h"
#include "core/log.h"

// Start-up of the node's logging and trace export: the log filter, JSON
// lines on standard output, and spans exported over OTLP/gRPC to an
// OpenTelemetry collector.
namespace kovra::tracing {

// The fatal texts of a failed start.
inline constexpr const char kOpenTelemetryFailed[] = "Failed to initialize OpenTelemetry";
inline constexpr const char kRegistryFailed[] = "Failed to initialize tracing registry";
// The exit status of a process stopped by one of them.
inline constexpr int kLoggingSetupExitStatus = 101;

// The variable whose directives, when set and valid, replace --log-level.
inline constexpr const char kLogFilterVariable[] = "KOVRA_LOG";

struct LoggingSettings {
  // The --log-level option: a level or directives such as
  // "warn,kovra_daemon=debug".
  std::string log_level = "info";
  // Where KOVRA_LOG and the OTEL_EXPORTER_OTLP_* variables are read.
  EnvLookup env;
  // The runtime the batch span processor runs on. Must outlive
  // shutdown_tracing(), or the runtime must be stopped before the process
  // ends.
  boost::asio::any_io_executor executor;
};

// The filter for the node: KOVRA_LOG when it is set, valid UTF-8 and
// parses, else log_level, else "info".
log::Filter choose_log_filter(const std::string& log_level, const EnvLookup& env);

// Installs the node's logging and trace export, once per process: the
// filter (for log lines and exported spans alike) and the span exporter
// with its batch processor. The exporter is configured only by the
// OTEL_EXPORTER_OTLP_{,TRACES_}{ENDPOINT,TIMEOUT,COMPRESSION} variables
// (default collector http://localhost:4317); an unreachable collector is
// not an error, its batches are dropped.
//
// On failure nothing is installed and the error's message is one of the
// fatal texts, with the reason as its cause: kOpenTelemetryFailed when the
// exporter cannot be built (a malformed variable), kRegistryFailed when
// logging was already installed. The caller then stops the process: the
// message and the reason on standard error, exit status
// kLoggingSetupExitStatus.
Status init_logging_and_tracing(const LoggingSettings& settings);

// Exports every span that has ended so far and stops the exporter, waiting
// at most the export timeout. Spans that end later are logged only. Safe
// to call more than once, or when init_logging_and_tracing failed or never
// ran. Call before the process exits so the last spans are not lost.
void shutdown_tracing();

}  // namespace kovra::tracing
