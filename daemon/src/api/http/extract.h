#pragma once

#include <optional>
#include <string>
#include <variant>

#include "api/http/body_budget.h"
#include "api/http/request.h"
#include "codec/json/query.h"
#include "codec/json/record.h"
#include "codec/json/refusal.h"

namespace kovra::api::http {

// The standard refusal as a plain-text response.
Response refusal_response(const json::Refusal& refusal);

// Decoded values of a body, taken from its share of the body budget.
class DecodedShare final : public json::DecodedMemory {
 public:
  explicit DecodedShare(BodyReservation& share) : share_(share) {}
  bool take(std::size_t bytes) override { return share_.grow(bytes); }

 private:
  BodyReservation& share_;
};

// The body as a T, or the refusal to send: 415 without a JSON content
// type, 400 for malformed JSON, 422 for JSON that does not fit T, and the
// body budget's 503 when T's decoded form does not fit in what is left of
// it (the form takes its share of the budget until the request is done).
//   auto body = json_body<ParticipationToggle>(req);
//   if (auto* no = std::get_if<Response>(&body)) co_return std::move(*no);
template <class T>
std::variant<T, Response> json_body(const Request& request) {
  if (!json::is_json_content_type(request.header("content-type"))) {
    return refusal_response(json::content_type_refusal());
  }
  std::optional<DecodedShare> share;
  if (request.body_share != nullptr) share.emplace(*request.body_share);
  auto read = json::read_json_body<T>(request.message.body(), share ? &*share : nullptr);
  if (!read.ok()) {
    Response refusal = refusal_response(json::body_refusal(read.error()));
    if (read.error().category == json::JsonErrorCategory::memory) refusal.set(bhttp::field::retry_after, "1");
    return refusal;
  }
  return std::move(read.value());
}

// The query string as a T, or the 400 refusal.
template <class T>
std::variant<T, Response> query_of(const Request& request) {
  Result<T> read = json::read_query<T>(request.query);
  if (!read.ok()) return refusal_response(json::query_refusal(read.error().message()));
  return std::move(read.value());
}

}  // namespace kovra::api::http
