#pragma once

#include <boost/asio/awaitable.hpp>

#include "api/app_state.h"
#include "api/http/request.h"

// The read-only metric routes of the control API. None reads a query or a
// body, none has an error answer, and each holds at most one lock at a
// time, never across another.
namespace kovra::api {

// GET "/metrics": the Prometheus text, content type
// "text/plain; version=0.0.4". Takes the work queue's length, then the
// registry's size, each under its own lock.
boost::asio::awaitable<http::Reply> metrics_handler(const AppState& state, http::Request& request);

// GET "/alerts": {"alerts": [...]}, oldest first, copied under the alerts
// lock.
boost::asio::awaitable<http::Reply> alerts_handler(const AppState& state, http::Request& request);

// GET "/metrics/summary": the work queue's length (its lock released), then
// the health pass and the answer under the registry lock. Rewrites each
// entry's `healthy` flag.
boost::asio::awaitable<http::Reply> metrics_summary_handler(const AppState& state, http::Request& request);

// GET "/metrics/latency-profile": the propagation histogram's percentiles;
// no lock.
boost::asio::awaitable<http::Reply> latency_profile_handler(const AppState& state, http::Request& request);

}  // namespace kovra::api
