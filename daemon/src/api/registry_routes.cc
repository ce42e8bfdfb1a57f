#include "api/registry_routes.h"

#include <variant>

#include "api/http/extract.h"
#include "api/reputation_updates.h"
#include "api/shutdown_gate.h"
#include "api/signed_admission.h"
#include "api/text_bounds.h"
#include "core/clock.h"
#include "core/log.h"
#include "metrics/metric_report.h"
#include "metrics/report_writer.h"
#include "metrics/routes.h"
#include "wire/registry_payloads.h"
#include "wire/signed_envelope.h"

namespace kovra::api {
namespace {

http::Reply answer(std::string_view detail, bool ok) {
  return http::json_response(json::json_object({{"detail", detail}, {"ok", ok}}).to_compact());
}

// The signed body of a registry route, admitted; or the reply to send
// instead (the framework's refusal, or the admission's).
template <class Payload>
using Admitted = std::variant<Payload, http::Reply>;

template <class Payload>
boost::asio::awaitable<Admitted<Payload>> admitted_payload(const AppState& state, const http::Request& request,
                                                           std::string_view mismatch_text) {
  using Signed = wire::SignedRequest<Payload>;
  auto body = http::json_body<Signed>(request);
  if (auto* refusal = std::get_if<http::Response>(&body)) co_return http::Reply(std::move(*refusal));
  Signed signed_request = std::move(std::get<Signed>(body));
  // Before admission: nothing of a refused request is kept, its nonce
  // included. The key is held to a public key by admission.
  if (auto too_long = text_too_long({{"role", signed_request.envelope.payload.role, metrics::kMaxStoredRoleBytes}})) {
    co_return http::Reply(answer(*too_long, false));
  }
  std::optional<json::JsonValue> refused = co_await admit_registry(state, signed_request.envelope, mismatch_text);
  if (refused) co_return http::Reply(http::json_response(refused->to_compact()));
  co_return std::move(signed_request.envelope.payload);
}

// The report's own time, or the receiver's clock when it carries none or
// one too far ahead (which would otherwise stay fresh for ever).
u128 report_time(const std::optional<u128>& timestamp_ms) {
  return metrics::accepted_report_time(timestamp_ms, now_ms());
}

template <class Report>
void upsert_report(const AppState& state, const Report& report, u128 ts) {
  upsert_registered_node(state, report.node_pubkey, report.role, report.queue_depth, report.node_latency_ms,
                         report.uptime_seconds, ts);
}

}  // namespace

void upsert_registered_node(const AppState& state, std::string node_pubkey, std::string role, uint64_t queue_depth,
                            uint64_t node_latency_ms, uint64_t uptime_seconds, u128 last_report_ms) {
  const bool healthy = metrics::report_is_fresh(last_report_ms, now_ms(), state.heartbeat_timeout_ms);
  wire::NodeSummary entry{std::move(node_pubkey), std::move(role), queue_depth, node_latency_ms,
                          uptime_seconds,         last_report_ms,  healthy};
  // Applied by whoever holds the registry, if anyone does: a flood of
  // reports queues no hand-overs in front of its readers.
  state.node_registry->apply([entry = std::move(entry)](NodeRegistry& registry) mutable {
    registry.upsert(std::move(entry));
  });
}

boost::asio::awaitable<http::Reply> signed_register_node_handler(const AppState& state, http::Request& request) {
  auto admitted = co_await admitted_payload<wire::NodeRegistration>(
      state, request, "signer pubkey does not match registration payload");
  if (auto* reply = std::get_if<http::Reply>(&admitted)) co_return std::move(*reply);
  auto& reg = std::get<wire::NodeRegistration>(admitted);
  const u128 ts = report_time(reg.timestamp_ms);
  std::string signer = reg.node_pubkey;
  upsert_registered_node(state, std::move(reg.node_pubkey), std::move(reg.role), 0, 0, 0, ts);
  co_await record_reputation_success(state, std::move(signer), 0.0);
  co_return answer("registered", true);
}

boost::asio::awaitable<http::Reply> signed_heartbeat_handler(const AppState& state, http::Request& request) {
  auto admitted =
      co_await admitted_payload<wire::NodeHeartbeat>(state, request, "signer pubkey does not match heartbeat payload");
  if (auto* reply = std::get_if<http::Reply>(&admitted)) co_return std::move(*reply);
  const auto& beat = std::get<wire::NodeHeartbeat>(admitted);
  upsert_report(state, beat, report_time(beat.timestamp_ms));
  co_await record_reputation_success(state, beat.node_pubkey, static_cast<double>(beat.node_latency_ms));
  co_return answer("heartbeat accepted", true);
}

boost::asio::awaitable<http::Reply> signed_deregister_node_handler(const AppState& state, http::Request& request) {
  auto admitted = co_await admitted_payload<wire::NodeRegistration>(
      state, request, "signer pubkey does not match deregistration payload");
  if (auto* reply = std::get_if<http::Reply>(&admitted)) co_return std::move(*reply);
  const auto& reg = std::get<wire::NodeRegistration>(admitted);
  {
    auto registry = co_await state.node_registry->lock();
    registry->erase(reg.node_pubkey);
  }
  co_return answer("deregistered", true);
}

boost::asio::awaitable<http::Reply> signed_metrics_report_handler(const AppState& state, http::Request& request) {
  // The answer promises a row committed behind it; once the node winds
  // down, the final flush must find every row so promised.
  std::optional<ShutdownGate::Pass> pass = shutdown_gate().enter();
  if (!pass) co_return http::text_response(http::bhttp::status::service_unavailable, "The node is shutting down");
  auto admitted = co_await admitted_payload<wire::NodeMetricReport>(state, request,
                                                                    "signer pubkey does not match metrics payload");
  if (auto* reply = std::get_if<http::Reply>(&admitted)) co_return std::move(*reply);
  const auto& report = std::get<wire::NodeMetricReport>(admitted);
  const u128 ts = report_time(report.timestamp_ms);
  upsert_report(state, report, ts);
  // The store's one writer commits the row behind this answer, batched
  // with the others; this waits only while its queue is full.
  metrics::MetricReportRecord record{report.node_pubkey,     report.role,           report.queue_depth,
                                     report.node_latency_ms, report.uptime_seconds, ts};
  Status queued = co_await state.metric_reports->submit(std::move(record));
  if (!queued) log::warn("kovra_daemon", "failed to persist metric report", {{"e", queued.error().message()}});
  co_await record_reputation_success(state, report.node_pubkey, static_cast<double>(report.node_latency_ms));
  co_return answer("metrics report accepted", true);
}

}  // namespace kovra::api
