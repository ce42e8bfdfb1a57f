#include "tracing/otlp_exporter.h"

#include <chrono>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <grpcpp/grpcpp.h>

#include "tracing/trace_service.grpc.pb.h"

namespace kovra::tracing {

namespace otlp = opentelemetry::proto::collector::trace::v1;

namespace {

const char* level_text(log::Level level) {
  switch (level) {
    case log::Level::kError: return "ERROR";
    case log::Level::kWarn: return "WARN";
    case log::Level::kInfo: return "INFO";
    case log::Level::kDebug: return "DEBUG";
    case log::Level::kTrace: return "TRACE";
  }
  return "INFO";
}

void set_value(otlp::AnyValue& out, const log::Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          out.set_string_value(x);
        } else if constexpr (std::is_same_v<T, bool>) {
          out.set_bool_value(x);
        } else if constexpr (std::is_same_v<T, double>) {
          out.set_double_value(x);
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          // OTLP integers are signed; larger values keep their digits.
          if (x <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            out.set_int_value(static_cast<int64_t>(x));
          } else {
            out.set_string_value(std::to_string(x));
          }
        } else {
          out.set_int_value(x);
        }
      },
      v);
}

void add_attribute(google::protobuf::RepeatedPtrField<otlp::KeyValue>& attrs, const std::string& key,
                   const log::Value& value) {
  otlp::KeyValue* kv = attrs.Add();
  kv->set_key(key);
  set_value(*kv->mutable_value(), value);
}

template <size_t N>
std::string bytes_of(const std::array<uint8_t, N>& id) {
  return std::string(reinterpret_cast<const char*>(id.data()), N);
}

otlp::ExportTraceServiceRequest build_request(const std::vector<log::SpanRecord>& batch) {
  otlp::ExportTraceServiceRequest req;
  otlp::ResourceSpans* rs = req.add_resource_spans();
  add_attribute(*rs->mutable_resource()->mutable_attributes(), "service.name", std::string(kServiceName));
  otlp::ScopeSpans* ss = rs->add_scope_spans();
  ss->mutable_scope()->set_name(kServiceName);
  for (const log::SpanRecord& r : batch) {
    otlp::Span* s = ss->add_spans();
    s->set_trace_id(bytes_of(r.trace_id));
    s->set_span_id(bytes_of(r.span_id));
    if (r.parent_span_id) s->set_parent_span_id(bytes_of(*r.parent_span_id));
    s->set_name(r.name);
    s->set_kind(otlp::Span::SPAN_KIND_INTERNAL);
    s->set_start_time_unix_nano(static_cast<uint64_t>(r.start_unix_nanos));
    s->set_end_time_unix_nano(static_cast<uint64_t>(r.end_unix_nanos));
    for (const log::Field& f : r.fields) add_attribute(*s->mutable_attributes(), f.key, f.value);
    add_attribute(*s->mutable_attributes(), "target", r.target);
    add_attribute(*s->mutable_attributes(), "level", std::string(level_text(r.level)));
  }
  return req;
}

}  // namespace

// The gRPC side of one exporter: its channel and the completion queue its
// calls finish on. gRPC's callback interface is not used: in the gRPC of
// this platform its shared completion queue is sometimes freed twice.
struct OtlpExporter::Channel {
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<otlp::TraceService::Stub> stub;
  std::chrono::milliseconds timeout{};
  grpc::CompletionQueue cq;
};

namespace {

struct Call {
  grpc::ClientContext context;
  otlp::ExportTraceServiceRequest request;
  otlp::ExportTraceServiceResponse response;
  grpc::Status status;
  std::unique_ptr<grpc::ClientAsyncResponseReader<otlp::ExportTraceServiceResponse>> reader;
  std::function<void(Status)> done;

  void complete() {
    if (!status.ok()) {
      done(Error("trace export failed: " + std::to_string(static_cast<int>(status.error_code())) + " " +
                 status.error_message()));
    } else if (response.has_partial_success() && response.partial_success().rejected_spans() > 0) {
      done(Error("collector rejected " + std::to_string(response.partial_success().rejected_spans()) +
                 " spans: " + response.partial_success().error_message()));
    } else {
      done(ok_status());
    }
  }
};

}  // namespace

OtlpExporter::OtlpExporter(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {
  // The thread keeps the channel until the queue is drained, which may be
  // after this exporter is gone.
  poller_ = std::thread([ch = channel_] {
    void* tag = nullptr;
    bool ok = false;
    while (ch->cq.Next(&tag, &ok)) std::unique_ptr<Call>(static_cast<Call*>(tag))->complete();
  });
}

OtlpExporter::~OtlpExporter() {
  channel_->cq.Shutdown();
  // The last owner may be a completion handler, on the poller itself.
  if (poller_.get_id() == std::this_thread::get_id()) {
    poller_.detach();
  } else {
    poller_.join();
  }
}

Result<std::shared_ptr<OtlpExporter>> OtlpExporter::create(const OtlpConfig& config) {
  grpc::ChannelArguments args;
  if (config.gzip) args.SetCompressionAlgorithm(GRPC_COMPRESS_GZIP);
  std::shared_ptr<grpc::ChannelCredentials> creds =
      config.tls ? grpc::SslCredentials(grpc::SslCredentialsOptions()) : grpc::InsecureChannelCredentials();
  auto channel = std::make_shared<Channel>();
  channel->channel = grpc::CreateCustomChannel(config.target, creds, args);
  if (!channel->channel) return Error("cannot create a gRPC channel to " + config.target);
  channel->stub = otlp::TraceService::NewStub(channel->channel);
  channel->timeout = config.timeout;
  return std::shared_ptr<OtlpExporter>(new OtlpExporter(std::move(channel)));
}

void OtlpExporter::export_batch(std::vector<log::SpanRecord> batch, std::function<void(Status)> done) {
  auto call = std::make_unique<Call>();
  call->request = build_request(batch);
  call->done = std::move(done);
  call->context.set_deadline(std::chrono::system_clock::now() + channel_->timeout);
  call->reader = channel_->stub->PrepareAsyncExport(&call->context, call->request, &channel_->cq);
  call->reader->StartCall();
  Call* tag = call.release();  // the poller owns it from here
  tag->reader->Finish(&tag->response, &tag->status, tag);
}

}  // namespace kovra::tracing
