#pragma once

#include <boost/asio/awaitable.hpp>

#include "main/events/event_context.h"
#include "network/tensor_types.h"
#include "wire/pipeline.h"
#include "wire/work.h"

namespace kovra::events {

inline constexpr uint64_t kMaxForwardFanOut = 8;

// The three channel branches of the event loop. None reports back to the
// HTTP client: the routes answered when they queued the item.

// Publishes a scout work request on "kovra-work", stamping created_at_ms
// when it is absent. A refused publish is logged and the request dropped.
boost::asio::awaitable<void> on_work_request(EventContext& ctx, wire::WorkRequest request);

// Sends the activation to up to `race_pool_size` (1..8) hosts of the next
// layer, one copy each on "kovra-forward-pass", after opening the race
// that their answers settle. Without a known host it only warns.
boost::asio::awaitable<void> on_pipeline_forward(EventContext& ctx, wire::PipelineForwardRequest request);

// Publishes a browser host's result, unchanged, on "kovra-forward-result".
boost::asio::awaitable<void> on_browser_forward_result(EventContext& ctx, network::ForwardPassActivation activation);

// race_pool_size clamped to 1..8.
uint64_t forward_fan_out(uint64_t race_pool_size);

}  // namespace kovra::events
