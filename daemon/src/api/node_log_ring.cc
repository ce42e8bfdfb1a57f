/*
 * Both coroutines work on the one ring in AppState under its lock: push_node_log appends a stamped
 * line and trims from the front, while node_logs_handler copies the lines out and builds the reply
 * after letting the lock go.
 */
#include "api/node_log_ring.h"

#include "core/clock.h"
#include "codec/json/value.h"

namespace kovra::api {

boost::asio::awaitable<void> push_node_log(const AppState& state, std::string text) {
  auto ring = co_await state.node_logs->lock();
  std::string line = u128_to_string(now_ms());
  line += ' ';
  line += text;
  ring->push_back(std::move(line));
  while (ring->size() > kNodeLogCapacity) ring->pop_front();
}

boost::asio::awaitable<http::Reply> node_logs_handler(const AppState& state, http::Request&) {
  json::JsonValue logs = json::JsonValue::array();
  {
    auto ring = co_await state.node_logs->lock();
    for (const std::string& line : *ring) logs.push_back(line);
  }
  co_return http::json_response(json::json_object({{"logs", std::move(logs)}, {"ok", true}}).to_compact());
}

}  // namespace kovra::api
