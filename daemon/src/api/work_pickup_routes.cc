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
  // copy too; whichever store hands it out, the other one's entry goes
  // with it, so the client gets it (and its tokens are counted) once.
  std::optional<wire::WorkResponse> result;
  bool from_drafts = false;
  if (request_id) {
    auto drafts = co_await state.draft_results->lock();
    auto found = drafts->find(*request_id);
    if (found != drafts->end()) {
      result = found->second;
      from_drafts = true;
      if (request.effects_allowed) drafts->erase(found);
    }
  }
  {
    auto results = co_await state.work_results->lock();
    auto found = results->begin();
    if (from_drafts) {
      found = std::find(results->begin(), results->end(), *result);
    } else if (request_id) {
      found = std::find_if(results->begin(), results->end(),
                           [&](const wire::WorkResponse& r) { return r.request_id == *request_id; });
    }
    if (found != results->end()) {
      if (!from_drafts) result = *found;
      if (request.effects_allowed) results->erase(found);
    }
  }
  if (!result) co_return answer("result", nullptr);
  if (!from_drafts && request.effects_allowed) {
    auto drafts = co_await state.draft_results->lock();
    auto filed = drafts->find(result->request_id);
    if (filed != drafts->end() && filed->second == *result) drafts->erase(filed);
  }
  if (request.effects_allowed) state.metrics->tokens_processed_total.fetch_add(result->draft_tokens.size());
  co_return answer("result", record_value(std::move(*result)));
}

}  // namespace kovra::api
