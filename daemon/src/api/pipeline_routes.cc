/*
 * Links HTTP clients to the event loop in both directions. A forward request is parsed, given a
 * model id and sent into a channel, and its reply confirms the queuing, not the outcome of the
 * work. Finished races are fetched by a separate request from the race pool, under its lock.
 * Refused input gets its error response before the channel or the pool is touched, while a closed
 * channel or a missing result is reported as ok false in a JSON reply.
 */
#include "api/pipeline_routes.h"

#include <optional>
#include <string>

#include "api/http/extract.h"
#include "codec/json/value.h"
#include "wire/pipeline.h"
#include "wire/queries.h"

namespace kovra::api {
namespace {

http::Reply action_reply(bool ok, std::string detail) {
  return http::json_response(json::json_object({{"detail", std::move(detail)}, {"ok", ok}}).to_compact());
}

}  // namespace

boost::asio::awaitable<http::Reply> pipeline_forward_handler(const AppState& state, http::Request& request) {
  auto body = http::json_body<wire::PipelineForwardRequest>(request);
  if (auto* refusal = std::get_if<http::Response>(&body)) co_return std::move(*refusal);
  wire::PipelineForwardRequest item = std::move(std::get<wire::PipelineForwardRequest>(body));
  if (!item.model_id) item.model_id = state.model_id;
  // A copy of the sender: the router's state is shared by every request.
  runtime::ChannelSender<wire::PipelineForwardRequest> tx = state.pipeline_tx;
  auto sent = co_await tx.send(std::move(item));
  if (!sent.ok()) co_return action_reply(false, "channel error: " + std::string(sent.error_text()));
  co_return action_reply(true, "queued for pooled forward dispatch");
}

boost::asio::awaitable<http::Reply> pipeline_pop_forward_result_handler(const AppState& state,
                                                                         http::Request& request) {
  auto query = http::query_of<wire::ForwardResultQuery>(request);
  if (auto* refusal = std::get_if<http::Response>(&query)) co_return std::move(*refusal);
  const auto& q = std::get<wire::ForwardResultQuery>(query);

  // Declared outside the block so that the pool's lock is released before the JSON is built.
  std::optional<wire::RaceResult> result;
  {
    auto pool = co_await state.race_pool->lock();
    // Without effects, as for HEAD, the result is only peeked at, and a later GET can still take
    // it.
    if (request.effects_allowed) {
      result = pool->take_result(q.request_id, q.step_id);
    } else {
      result = pool->peek_result(q.request_id, q.step_id);
    }
  }
  if (!result) co_return action_reply(false, "no completed race result available");
  // accepted_at_ms is a clock reading, far below 2^64.
  json::JsonValue value = json::to_json_value(*result).value();
  co_return http::json_response(json::json_object({{"ok", true}, {"result", std::move(value)}}).to_compact());
}

}  // namespace kovra::api
