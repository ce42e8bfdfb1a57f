/*
 * Connects HTTP requests to the inference handlers and turns their results into replies. The draft
 * and work routes parse the body into a typed message, hand it to its handler and send back the
 * JSON that returns. Their signed forms put an admission step between parsing and handling. The
 * chat and websocket routes pass the whole request through, as their handlers build the reply
 * themselves.
 */
#include "inference/generation_routes.h"

#include "api/http/extract.h"
#include "api/signed_admission.h"
#include "inference/chat_completions.h"
#include "inference/scout_drafts.h"
#include "inference/work_broadcast.h"
#include "inference/ws_generate.h"
#include "wire/signed_envelope.h"
#include "wire/work.h"

namespace kovra::inference {
namespace {

namespace http = api::http;

Reply json_reply(const json::JsonValue& value) { return http::json_response(value.to_compact()); }

}  // namespace

boost::asio::awaitable<Reply> chat_completions_route(AppState state, Request& request) {
  Reply reply = co_await chat_completions_handler(std::move(state), request);
  co_return reply;
}

boost::asio::awaitable<Reply> ws_generate_route(AppState state, Request& request) {
  Reply reply = co_await ws_generate_handler(std::move(state), request);
  co_return reply;
}

boost::asio::awaitable<Reply> submit_draft_route(AppState state, Request& request) {
  auto body = http::json_body<wire::DraftResultSubmission>(request);
  // The parsed body holds either the message or a ready response; the response goes out as it is
  // and the handler never runs.
  if (auto* refusal = std::get_if<http::Response>(&body)) co_return std::move(*refusal);
  json::JsonValue answer =
      co_await deliver_scout_draft(std::move(state), std::move(std::get<wire::DraftResultSubmission>(body)));
  co_return json_reply(answer);
}

boost::asio::awaitable<Reply> signed_submit_draft_route(AppState state, Request& request) {
  using Signed = wire::SignedRequest<wire::DraftResultSubmission>;
  auto body = http::json_body<Signed>(request);
  if (auto* refusal = std::get_if<http::Response>(&body)) co_return std::move(*refusal);
  // Moved into a local so that admission can read the intact envelope before the payload is moved
  // out of it.
  Signed signed_request = std::move(std::get<Signed>(body));
  // The state is passed without a move here, because the handler call below still needs it.
  std::optional<json::JsonValue> refused = co_await api::admit_signed(state, signed_request.envelope);
  // An empty optional means admitted. A refusal leaves through the same json_reply as an ordinary
  // answer, so only its JSON tells the two apart here.
  if (refused) co_return json_reply(*refused);
  json::JsonValue answer = co_await deliver_scout_draft(std::move(state), std::move(signed_request.envelope.payload));
  co_return json_reply(answer);
}

boost::asio::awaitable<Reply> broadcast_work_route(AppState state, Request& request) {
  auto body = http::json_body<wire::WorkRequest>(request);
  if (auto* refusal = std::get_if<http::Response>(&body)) co_return std::move(*refusal);
  json::JsonValue answer = co_await process_work_request(std::move(state), std::move(std::get<wire::WorkRequest>(body)));
  co_return json_reply(answer);
}

boost::asio::awaitable<Reply> signed_broadcast_work_route(AppState state, Request& request) {
  using Signed = wire::SignedRequest<wire::WorkRequest>;
  auto body = http::json_body<Signed>(request);
  if (auto* refusal = std::get_if<http::Response>(&body)) co_return std::move(*refusal);
  Signed signed_request = std::move(std::get<Signed>(body));
  // Admission has to finish before process_work_request starts, so a refused request causes no
  // work.
  std::optional<json::JsonValue> refused = co_await api::admit_signed(state, signed_request.envelope);
  if (refused) co_return json_reply(*refused);
  json::JsonValue answer = co_await process_work_request(std::move(state), std::move(signed_request.envelope.payload));
  co_return json_reply(answer);
}

}  // namespace kovra::inference
