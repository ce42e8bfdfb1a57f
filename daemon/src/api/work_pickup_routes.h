#pragma once

#include <boost/asio/awaitable.hpp>

#include "api/app_state.h"
#include "api/http/request.h"

// Where scouts take queued work and clients collect the answers. The
// handlers own no logic beyond removing one entry and building its reply;
// a HEAD request answers as GET would and removes nothing.
namespace kovra::api {

// GET "/pop-work" and GET "/v1/scout/work": {"work": the oldest queued
// WorkRequest, or null}. Holds only the work queue's lock.
boost::asio::awaitable<http::Reply> pop_work_handler(const AppState& state, http::Request& request);

// GET "/pop-result" [?request_id=ID]: {"result": a WorkResponse, or null}.
// With an id: the draft filed under that work id, else the oldest queued
// result for that request; without one: the oldest queued result. A draft
// delivered over HTTP (filed and queued as a copy) is handed out once,
// whichever store it is taken from, also to pops that race for it. Never
// holds both stores' locks at once.
// Raises tokens_processed_total by the number of draft tokens handed out.
boost::asio::awaitable<http::Reply> pop_result_handler(const AppState& state, http::Request& request);

}  // namespace kovra::api
