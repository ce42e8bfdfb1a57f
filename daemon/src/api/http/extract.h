#pragma once

#include <string>
#include <variant>

#include "api/http/request.h"
#include "codec/json/query.h"
#include "codec/json/record.h"
#include "codec/json/refusal.h"

namespace kovra::api::http {

// The standard refusal as a plain-text response.
Response refusal_response(const json::Refusal& refusal);

// The body as a T, or the refusal to send: 415 without a JSON content
// type, 400 for malformed JSON, 422 for JSON that does not fit T.
//   auto body = json_body<ParticipationToggle>(req);
//   if (auto* no = std::get_if<Response>(&body)) co_return std::move(*no);
template <class T>
std::variant<T, Response> json_body(const Request& request) {
  if (!json::is_json_content_type(request.header("content-type"))) {
    return refusal_response(json::content_type_refusal());
  }
  auto read = json::read_json_body<T>(request.message.body());
  if (!read.ok()) return refusal_response(json::body_refusal(read.error()));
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
