#include "api/work_pickup_routes.h"

#include <algorithm>
#include <optional>
#include <string>

#include "api/http/extract.h"
#include "codec/json/value.h"
#include "wire/queries.h"
#include "wire/work.h"

namespace kovra::api {
namespace {

// The generic value form holds integers up to 2^64-1 only. A record whose
// timestamp is above that (a client or peer can send one) is still handed
// out, with the timestamp it cannot carry as null: failing the route would
// lose an entry that has already been removed.
template <class Record>
json::JsonValue record_value(Record record) {
  Result<json::JsonValue> value = json::to_json_value(record);
  if (value.ok()) return std::move(value.value());
  record.created_at_ms.reset();
  return json::to_json_value(record).value();
}

http::Reply answer(const char* key, json::JsonValue value) {
  return http::json_response(json::json_object({{key, std::move(value)}}).to_compact());
}

}  // namespace

boost::asio::awaitable<http::Reply> pop_work_handler(const AppState& state, http::Request& request) {
  auto queue = co_await state.work_queue->lock();
  if (queue->empty()) co_return answer("work", nullptr);
  json::JsonValue work = record_value(queue->front());
  if (request.effects_allowed) queue->pop_front();
  co_return answer("work", std::move(work));
}

boost::asio::awaitable<http::Reply> pop_result_handler(const AppState& state, http::Request& request) {
  auto query = http::query_of<wire::PopResultQuery>(request);
  if (auto* refusal = std::get_if<http::Response>(&query)) co_return std::move(*refusal);
  const std::optional<std::string>& request_id = std::get<wire::PopResultQuery>(query).request_id;

  // A draft delivered over HTTP is filed under its work id and queued as a
  // copy too, both entries sharing one claim: whichever store hands it out
  // claims it, the other entry is skipped from then on and removed here,
  // so the client gets it (and its tokens are counted) once, however many
  // pops race for it.
  std::optional<wire::WorkResponse> result;
  if (request_id) {
    auto drafts = co_await state.draft_results->lock();
    if (request.effects_allowed) {
      result = drafts->take(*request_id);
    } else if (const wire::WorkResponse* found = drafts->find(*request_id)) {
      result = *found;
    }
  }
  const bool from_drafts = result.has_value();
  if (!from_drafts) {
    auto results = co_await state.work_results->lock();
    if (request.effects_allowed) {
      result = results->take(request_id);
    } else if (const wire::WorkResponse* found = results->find(request_id)) {
      result = *found;
    }
  } else if (request.effects_allowed) {
    auto results = co_await state.work_results->lock();
    results->drop_spent();
  }
  if (!result) co_return answer("result", nullptr);
  if (!from_drafts && request.effects_allowed) {
    auto drafts = co_await state.draft_results->lock();
    drafts->drop_spent(result->request_id);
  }
  if (request.effects_allowed) state.metrics->tokens_processed_total.fetch_add(result->draft_tokens.size());
  co_return answer("result", record_value(std::move(*result)));
}

}  // namespace kovra::api
