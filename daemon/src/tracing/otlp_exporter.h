#pragma once

#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/log.h"
#include "tracing/otlp_config.h"

// Sends spans to an OpenTelemetry collector with the OTLP trace service
// over gRPC. Every batch goes out as one request under one resource,
// "service.name" = "kovra-daemon".
namespace kovra::tracing {

inline constexpr const char kServiceName[] = "kovra-daemon";

class OtlpExporter {
 public:
  // Builds the channel; no connection is made until the first export.
  static Result<std::shared_ptr<OtlpExporter>> create(const OtlpConfig& config);

  // Starts one export call with the configured timeout and calls done once
  // with its outcome, on the exporter's completion thread. Never blocks.
  void export_batch(std::vector<log::SpanRecord> batch, std::function<void(Status)> done);

  // Calls still in flight finish (and call their done) on the completion
  // thread, which ends when they have.
  ~OtlpExporter();
  OtlpExporter(const OtlpExporter&) = delete;
  OtlpExporter& operator=(const OtlpExporter&) = delete;

 private:
  struct Channel;
  explicit OtlpExporter(std::shared_ptr<Channel> channel);
  std::shared_ptr<Channel> channel_;
  std::thread poller_;
};

}  // namespace kovra::tracing
