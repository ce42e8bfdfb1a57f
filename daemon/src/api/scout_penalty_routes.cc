#include "api/scout_penalty_routes.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/http/extract.h"
#include "api/scout_records.h"
#include "api/text_bounds.h"
#include "codec/json/refusal.h"
#include "codec/json/record.h"
#include "codec/json/value.h"
#include "core/clock.h"
#include "wire/node_control.h"

namespace kovra::api {

namespace {

// Rows rendered under one hold of the scouts lock: about 100 KB of text
// and a millisecond or so, where the listing at the records' cap is some
// 3 MB and, in one piece, took a thread of the pool for 20 to 80 ms.
constexpr std::size_t kRowsPerSlice = 128;

}  // namespace

// The listing is built a slice of rows at a time, the lock released and
// the pool's other work let in between. Each row is as its record stands
// when its slice is rendered; a scout whose record went meanwhile is left
// out, one that came after the listing began is not in it. The ids taken
// at the start and the text as it grows count against the reply budget,
// so listings half built count as finished replies do.
boost::asio::awaitable<http::Reply> scout_penalty_list_handler(const AppState& state, http::Request& request) {
  std::vector<std::string> ids;
  std::size_t ids_bytes = 0;
  {
    auto scouts = co_await state.scouts->lock();
    ids.reserve(scouts->size());
    for (const auto& entry : *scouts) {
      ids.push_back(entry.first);
      ids_bytes += sizeof(std::string) + entry.first.capacity();
    }
  }
  if (!http::take_reply_bytes(request, ids_bytes)) co_return http::replies_full_response();
  std::string text = R"({"ok":true,"peers":[)";
  std::size_t counted = 0;
  bool first = true;
  for (std::size_t at = 0; at < ids.size();) {
    {
      auto scouts = co_await state.scouts->lock();
      const u128 now = now_ms();
      for (const std::size_t end = std::min(ids.size(), at + kRowsPerSlice); at < end; ++at) {
        const auto found = scouts->find(ids[at]);
        if (found == scouts->end()) continue;
        if (!std::exchange(first, false)) text += ',';
        // A row holds no u128, so its value form cannot fail.
        text += json::to_json_value(scout_stats_row(found->first, found->second, now)).value().to_compact();
      }
    }
    if (!http::take_reply_bytes(request, text.size() - counted)) co_return http::replies_full_response();
    counted = text.size();
    if (at < ids.size()) {
      co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    }
  }
  text += "]}";
  co_return http::json_response(std::move(text));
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
