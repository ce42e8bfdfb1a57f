#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "tracing/trace_service.grpc.pb.h"

// An OpenTelemetry collector for tests: a real gRPC server on 127.0.0.1
// that keeps every export request it receives. It can be told to hold
// requests until released, to stand for a slow collector.
namespace kovra::tracing::testing {

namespace otlp = opentelemetry::proto::collector::trace::v1;

class CollectorStub final : public otlp::TraceService::Service {
 public:
  CollectorStub() {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(this);
    server_ = builder.BuildAndStart();
  }
  ~CollectorStub() override {
    release();
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  }

  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Export calls wait until release() (or the stub's end).
  void hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void release() {
    std::lock_guard lock(mu_);
    held_ = false;
    cv_.notify_all();
  }

  // Waits until at least n spans arrived in all, at most `wait`.
  bool wait_for_spans(size_t n, std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, wait, [&] { return span_count_locked() >= n; });
  }
  // Waits until at least n calls have started (held or not).
  bool wait_for_calls(size_t n, std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, wait, [&] { return calls_ >= n; });
  }

  std::vector<otlp::ExportTraceServiceRequest> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  size_t span_count() {
    std::lock_guard lock(mu_);
    return span_count_locked();
  }

  grpc::Status Export(grpc::ServerContext*, const otlp::ExportTraceServiceRequest* request,
                      otlp::ExportTraceServiceResponse*) override {
    std::unique_lock lock(mu_);
    ++calls_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !held_; });
    requests_.push_back(*request);
    cv_.notify_all();
    return grpc::Status::OK;
  }

 private:
  size_t span_count_locked() const {
    size_t n = 0;
    for (const auto& r : requests_) {
      for (const auto& rs : r.resource_spans()) {
        for (const auto& ss : rs.scope_spans()) n += static_cast<size_t>(ss.spans_size());
      }
    }
    return n;
  }

  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  size_t calls_ = 0;
  std::vector<otlp::ExportTraceServiceRequest> requests_;
};

}  // namespace kovra::tracing::testing
