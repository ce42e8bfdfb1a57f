#include "api/metrics_handlers.h"

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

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

// Rows of the summary rendered at a time: about 40 KB of text.
constexpr std::size_t kRowsPerSlice = 128;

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

// The registry is held only for its health pass and a copy of its
// entries: rendered under it, the summary at the registry's cap held every
// signed heartbeat, registration and report for some 30 ms an answer. The
// rows are then rendered a slice at a time, the pool's other work let in
// between, and the copy and the text count against the reply budget.
boost::asio::awaitable<http::Reply> metrics_summary_handler(const AppState& state, http::Request& request) {
  SummaryInputs in;
  in.latency = metrics::latency_percentiles(*state.latency_histogram);
  in.now_ms = now_ms();
  in.queue_depth = co_await work_queue_length(state);
  in.average_latency_ms = state.latency_ms->load();
  in.heartbeat_timeout_ms = state.heartbeat_timeout_ms;
  std::vector<wire::NodeSummary> nodes;
  {
    auto registry = co_await state.node_registry->lock();
    if (!http::take_reply_bytes(request, entries_bytes(*registry))) co_return http::replies_full_response();
    nodes = checked_entries(in, *registry);
  }
  SummaryFrame frame = summary_frame(in, state.metrics->snapshot(), nodes);
  std::string text = std::move(frame.head);
  std::size_t counted = 0;
  for (std::size_t at = 0;;) {
    for (const std::size_t end = std::min(nodes.size(), at + kRowsPerSlice); at < end; ++at) {
      append_summary_row(text, nodes[at], at == 0);
    }
    if (!http::take_reply_bytes(request, text.size() - counted)) co_return http::replies_full_response();
    counted = text.size();
    if (at == nodes.size()) break;
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  }
  text += frame.tail;
  co_return http::json_response(std::move(text));
}

boost::asio::awaitable<http::Reply> latency_profile_handler(const AppState& state, http::Request&) {
  const metrics::LatencyPercentiles p = metrics::latency_percentiles(*state.latency_histogram);
  co_return http::json_response(metrics::latency_profile_answer(p).to_compact());
}

}  // namespace kovra::api
