#pragma once

#include <boost/asio/awaitable.hpp>

#include "api/app_state.h"
#include "api/http/request.h"

// The scout records as clients read and feed them. Both routes hold
// AppState::scouts for the whole listing or update.
namespace kovra::api {

// GET "/scout/penalty": {"ok": true, "peers": [rows]}, each row a dynamic
// value (keys sorted, success_rate widened to double), in the map's order.
boost::asio::awaitable<http::Reply> scout_penalty_list_handler(const AppState& state, http::Request& request);

// POST "/scout/penalty" with a ScoutPenaltyUpdate: books the outcome with
// the node's current p95 work-response latency as the budget (0, which
// turns the latency rule off, while nothing was measured) and answers the
// scout's row as the record is written: declaration order, shortest f32.
// A peer_id over 128 bytes or a reason over 512 is refused like a body that
// does not fit (422, "... peer_id too long: at most 128 bytes"), and no
// record is made.
boost::asio::awaitable<http::Reply> scout_penalty_update_handler(const AppState& state, http::Request& request);

}  // namespace kovra::api
