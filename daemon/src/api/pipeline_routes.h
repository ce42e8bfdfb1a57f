#pragma once

#include <boost/asio/awaitable.hpp>

#include "api/app_state.h"
#include "api/http/request.h"

// The forward pipeline from outside the node: activations go to the event
// loop, which races them to the next layer's hosts; the won races come
// back out of the race pool. Neither route touches the network.
namespace kovra::api {

// POST "/pipeline/forward" with a PipelineForwardRequest: queued on the
// pipeline channel with its model id filled in (the body's, the empty text
// included, else the node's own). Waits while the channel is full, which
// holds the client back while the loop is 256 items behind. Answers
// {"detail":"queued for pooled forward dispatch","ok":true}, or
// {"detail":"channel error: channel closed","ok":false} once the loop is gone.
boost::asio::awaitable<http::Reply> pipeline_forward_handler(const AppState& state, http::Request& request);

// GET "/pipeline/pop-forward-result"[?request_id=R][&step_id=S]:
// {"ok":true,"result":{...}} or {"detail":"no completed race result
// available","ok":false}. Both ids: the oldest result of exactly that race.
// Neither: the oldest result of any race. Only one: the oldest result whose
// key matches the id given, so one client is never handed another's race.
// HEAD answers the same and removes nothing.
boost::asio::awaitable<http::Reply> pipeline_pop_forward_result_handler(const AppState& state,
                                                                         http::Request& request);

}  // namespace kovra::api
