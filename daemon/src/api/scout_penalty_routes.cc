#include "api/scout_penalty_routes.h"

#include "api/http/extract.h"
#include "api/scout_records.h"
#include "api/text_bounds.h"
#include "codec/json/refusal.h"
#include "codec/json/record.h"
#include "codec/json/value.h"
#include "wire/node_control.h"

namespace kovra::api {

boost::asio::awaitable<http::Reply> scout_penalty_list_handler(const AppState& state, http::Request&) {
  auto scouts = co_await state.scouts->lock();
  json::JsonValue rows = json::JsonValue::array();
  for (const auto& [peer_id, record] : *scouts) {
    // A row holds no u128, so its value form cannot fail.
    rows.push_back(json::to_json_value(scout_stats_row(peer_id, record)).value());
  }
  co_return http::json_response(json::json_object({{"ok", true}, {"peers", std::move(rows)}}).to_compact());
}

boost::asio::awaitable<http::Reply> scout_penalty_update_handler(const AppState& state, http::Request& request) {
  auto body = http::json_body<wire::ScoutPenaltyUpdate>(request);
  if (auto* refusal = std::get_if<http::Response>(&body)) co_return std::move(*refusal);
  const auto& update = std::get<wire::ScoutPenaltyUpdate>(body);
  if (auto too_long = text_too_long({{"peer_id", update.peer_id, kMaxIdTextBytes},
                                     {"reason", text_or_empty(update.reason), kMaxFreeTextBytes}})) {
    co_return http::refusal_response(json::body_data_refusal(*too_long));
  }
  wire::ScoutPeerStats row;
  {
    auto scouts = co_await state.scouts->lock();
    const uint64_t p95 = metrics::latency_percentiles(*state.latency_histogram).p95;
    row = record_scout_outcome(*scouts, update, p95);
  }
  co_return http::json_response(json::write_json_compact(row));
}

}  // namespace kovra::api
