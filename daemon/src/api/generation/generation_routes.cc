/*
 * Turns HTTP requests for generation into calls of the handlers that do the work, and their
 * results into replies. The chat and WebSocket routes pass the request on whole. The draft and
 * work routes go through a shared template that reads the JSON body into a typed payload, awaits
 * the handler and writes its JSON value out. Their signed forms put an admission step between
 * reading and handling.
 */
#include "api/generation/generation_routes.h"

#include "api/http/extract.h"
#include "api/signed_admission.h"
#include "api/generation/chat_completions.h"
#include "api/generation/scout_drafts.h"
#include "api/generation/work_broadcast.h"
#include "api/generation/ws_generate.h"
#include "wire/signed_envelope.h"
#include "wire/work.h"

namespace kovra::inference {
namespace {

namespace http = api::http;

Reply json_reply(const json::JsonValue& value) { return http::json_response(value.to_compact()); }

// Both parameters are taken by value, so a handler coroutine keeps its own state and payload while
// suspended.
template <class Payload>
using PayloadHandler = boost::asio::awaitable<json::JsonValue> (*)(AppState, Payload);

// Reads `Payload` from the JSON body and answers what `handle` makes of it.
template <class Payload, PayloadHandler<Payload> handle>
boost::asio::awaitable<Reply> payload_route(const AppState& state, Request& request) {
  auto body = http::json_body<Payload>(request);
  // A body that cannot be read as the payload ends here with the extractor's own response, and the
  // handler is not run.
  if (auto* refusal = std::get_if<http::Response>(&body)) co_return std::move(*refusal);
  json::JsonValue answer = co_await handle(state, std::move(std::get<Payload>(body)));
  co_return json_reply(answer);
}

// The same behind the signed-request checks: the envelope's signature and
// nonce are admitted before the payload is handled.
template <class Payload, PayloadHandler<Payload> handle>
boost::asio::awaitable<Reply> signed_payload_route(const AppState& state, Request& request) {
  using Signed = wire::SignedRequest<Payload>;
  auto body = http::json_body<Signed>(request);
  if (auto* refusal = std::get_if<http::Response>(&body)) co_return std::move(*refusal);
  Signed signed_request = std::move(std::get<Signed>(body));
  std::optional<json::JsonValue> refused = co_await api::admit_signed(state, signed_request.envelope);
  // A refused envelope goes out through json_reply just as a success does, so a caller must read
  // the body to tell them apart.
  if (refused) co_return json_reply(*refused);
  // The payload is moved out only after admission, which needs the envelope intact.
  json::JsonValue answer = co_await handle(state, std::move(signed_request.envelope.payload));
  co_return json_reply(answer);
}

}  // namespace

boost::asio::awaitable<Reply> chat_completions_route(const AppState& state, Request& request) {
  Reply reply = co_await chat_completions_handler(state, request);
  co_return reply;
}

boost::asio::awaitable<Reply> ws_generate_route(const AppState& state, Request& request) {
  Reply reply = co_await ws_generate_handler(state, request);
  co_return reply;
}

boost::asio::awaitable<Reply> submit_draft_route(const AppState& state, Request& request) {
  // Not a coroutine itself: it hands on the awaitable, which holds references, so state and
  // request must outlive it.
  return payload_route<wire::DraftResultSubmission, deliver_scout_draft>(state, request);
}

boost::asio::awaitable<Reply> signed_submit_draft_route(const AppState& state, Request& request) {
  return signed_payload_route<wire::DraftResultSubmission, deliver_scout_draft>(state, request);
}

boost::asio::awaitable<Reply> broadcast_work_route(const AppState& state, Request& request) {
  return payload_route<wire::WorkRequest, process_work_request>(state, request);
}

boost::asio::awaitable<Reply> signed_broadcast_work_route(const AppState& state, Request& request) {
  return signed_payload_route<wire::WorkRequest, process_work_request>(state, request);
}

}  // namespace kovra::inference
