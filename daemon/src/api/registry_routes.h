#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "api/app_state.h"
#include "api/http/request.h"
#include "core/int128.h"

// The signed node registry's one write and its four routes. Each route
// admits its envelope first (signature, signer = the payload's node,
// fresh nonce); a refused request changes neither registry nor store.
// Before that a payload role over 256 bytes is refused with
// {"detail": "role too long: at most 256 bytes", "ok": false}. A report's
// timestamp_ms more than kMaxReportClockSkewMs ahead of this node's clock
// is taken as the arrival time, so the entry ages from then.
namespace kovra::api {

// Inserts or replaces the node's entry whole, without waiting for the
// registry (AsyncMutex::apply). Health is judged here, from last_report_ms
// against the heartbeat timeout.
void upsert_registered_node(const AppState& state, std::string node_pubkey, std::string role, uint64_t queue_depth,
                            uint64_t node_latency_ms, uint64_t uptime_seconds, u128 last_report_ms);

// POST "/signed/register-node": an entry with zero figures, the signer
// credited with latency 0; {"detail": "registered", "ok": true}.
boost::asio::awaitable<http::Reply> signed_register_node_handler(const AppState& state, http::Request& request);

// POST "/signed/heartbeat": the reported figures, the signer credited with
// its reported latency; {"detail": "heartbeat accepted", "ok": true}.
boost::asio::awaitable<http::Reply> signed_heartbeat_handler(const AppState& state, http::Request& request);

// POST "/signed/deregister-node": removes the entry if there is one;
// {"detail": "deregistered", "ok": true} either way. Credits nothing.
boost::asio::awaitable<http::Reply> signed_deregister_node_handler(const AppState& state, http::Request& request);

// POST "/signed/metrics-report": a heartbeat that is also stored in the
// metric store; a failed store logs WARN "failed to persist metric
// report" and the answer stays {"detail": "metrics report accepted",
// "ok": true}.
boost::asio::awaitable<http::Reply> signed_metrics_report_handler(const AppState& state, http::Request& request);

}  // namespace kovra::api
