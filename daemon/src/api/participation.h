#pragma once

#include <boost/asio/awaitable.hpp>

#include "api/app_state.h"
#include "api/http/request.h"
#include "core/error.h"

namespace kovra::api {

// Whether the node takes work now. Fails with "node participation
// disabled", "idle_only_mode enabled and node is busy" or "load threshold
// cutoff reached", tested in that order. Takes no lock.
Status check_participation(const AppState& state);

// POST "/node/toggle-participation": stores the switch, logs the change in
// the node log ring, answers {"ok": true, "participation_enabled": b}.
boost::asio::awaitable<http::Reply> toggle_participation_handler(const AppState& state, http::Request& request);

// GET "/node/status": the switch, the resource policy, the load figures,
// the peer id and the node log ring. Holds the topology lock, then the
// node log lock, for the peer id and the ring only. A busy lock is tried
// again for a few tens of milliseconds before the handler queues for it.
boost::asio::awaitable<http::Reply> node_status_handler(const AppState& state, http::Request& request);

}  // namespace kovra::api
