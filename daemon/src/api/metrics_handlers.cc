#include "api/metrics_handlers.h"

#include <deque>

#include "core/clock.h"
#include "metrics/prometheus.h"
#include "api/metrics_summary.h"
#include "metrics/routes.h"

namespace kovra::api {
namespace {

boost::asio::awaitable<uint64_t> work_queue_length(const AppState& state) {
  auto queue = co_await state.work_queue->lock();
  co_return static_cast<uint64_t>(queue->size());
}

}  // namespace

boost::asio::awaitable<http::Reply> metrics_handler(const AppState& state, http::Request&) {
  metrics::ScrapeInputs in;
  in.queue_depth = co_await work_queue_length(state);
  {
    auto registry = co_await state.node_registry->lock();
    in.active_node_count = static_cast<uint64_t>(registry->size());
  }
  in.node_latency_ms = state.latency_ms->load();
  in.latency = metrics::latency_percentiles(*state.latency_histogram);
  in.started_at_ms = state.started_at_ms;
  in.now_ms = now_ms();
  metrics::TextReply text = metrics::metrics_reply(*state.metrics, in);
  http::Response res(static_cast<http::bhttp::status>(text.status), 11);
  res.set(http::bhttp::field::content_type, text.content_type);
  res.body() = std::move(text.body);
  co_return res;
}

boost::asio::awaitable<http::Reply> alerts_handler(const AppState& state, http::Request&) {
  std::deque<metrics::Alert> copy;
  {
    auto alerts = co_await state.alerts->lock();
    copy = alerts->alerts();
  }
  co_return http::json_response(metrics::alerts_answer(copy).to_compact());
}

boost::asio::awaitable<http::Reply> metrics_summary_handler(const AppState& state, http::Request&) {
  SummaryInputs in;
  in.latency = metrics::latency_percentiles(*state.latency_histogram);
  in.now_ms = now_ms();
  in.queue_depth = co_await work_queue_length(state);
  in.average_latency_ms = state.latency_ms->load();
  in.heartbeat_timeout_ms = state.heartbeat_timeout_ms;
  std::string body;
  {
    auto registry = co_await state.node_registry->lock();
    body = metrics_summary_answer(in, *state.metrics, *registry).to_compact();
  }
  co_return http::json_response(std::move(body));
}

boost::asio::awaitable<http::Reply> latency_profile_handler(const AppState& state, http::Request&) {
  const metrics::LatencyPercentiles p = metrics::latency_percentiles(*state.latency_histogram);
  co_return http::json_response(metrics::latency_profile_answer(p).to_compact());
}

}  // namespace kovra::api
