#include "tracing/logging_setup.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "core/utf8.h"
#include "tracing/batch_span_processor.h"
#include "tracing/otlp_config.h"
#include "tracing/otlp_exporter.h"

namespace kovra::tracing {
namespace {

struct Installed {
  std::mutex mu;
  bool done = false;  // init ran to the end once; never reset
  std::shared_ptr<BatchSpanProcessor> processor;
  std::chrono::milliseconds timeout{0};
};

Installed& installed() {
  static Installed* s = new Installed;  // outlives spans ending at exit
  return *s;
}

}  // namespace

log::Filter choose_log_filter(const std::string& log_level, const EnvLookup& env) {
  if (env) {
    if (std::optional<std::string> v = env(kLogFilterVariable); v && is_valid_utf8(*v)) {
      if (auto f = log::parse_filter(*v)) return *f;
    }
  }
  if (auto f = log::parse_filter(log_level)) return *f;
  return log::Filter{};  // info
}

Status init_logging_and_tracing(const LoggingSettings& settings) {
  Result<OtlpConfig> config = otlp_config_from_env(settings.env);
  if (!config.ok()) return Error(kOpenTelemetryFailed, {config.error().message()});
  Result<std::shared_ptr<OtlpExporter>> exporter = OtlpExporter::create(*config);
  if (!exporter.ok()) return Error(kOpenTelemetryFailed, {exporter.error().message()});
  if (!settings.executor) return Error(kOpenTelemetryFailed, {"no runtime to run the span processor on"});

  Installed& s = installed();
  std::lock_guard lock(s.mu);
  if (s.done) return Error(kRegistryFailed, {"logging is already installed in this process"});
  s.done = true;
  s.timeout = config->timeout;
  std::shared_ptr<OtlpExporter> exp = std::move(exporter).value();
  s.processor = std::make_shared<BatchSpanProcessor>(
      settings.executor,
      [exp](std::vector<log::SpanRecord> batch, std::function<void(Status)> done) {
        exp->export_batch(std::move(batch), std::move(done));
      },
      BatchLimits{});
  log::set_filter(choose_log_filter(settings.log_level, settings.env));
  std::weak_ptr<BatchSpanProcessor> weak = s.processor;
  log::set_span_sink([weak](log::SpanRecord r) {
    if (auto p = weak.lock()) p->on_end(std::move(r));
  });
  return ok_status();
}

void shutdown_tracing() {
  Installed& s = installed();
  std::shared_ptr<BatchSpanProcessor> processor;
  std::chrono::milliseconds timeout;
  {
    std::lock_guard lock(s.mu);
    processor = std::move(s.processor);
    timeout = s.timeout;
  }
  if (!processor) return;
  log::set_span_sink({});
  processor->shutdown(timeout);
}

}  // namespace kovra::tracing
