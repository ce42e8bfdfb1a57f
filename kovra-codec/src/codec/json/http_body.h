#pragma once

// What the HTTP layer calls to turn a request body or query string into a
// record, or into the refusal it answers with.
//
//   auto body = json::read_http_json_body<ChatRequest>(content_type, bytes);
//   if (!body.ok()) return answer(body.refusal.status, body.refusal.body);

#include <optional>
#include <string_view>
#include <utility>

#include "codec/json/query.h"
#include "codec/json/record.h"
#include "codec/json/refusal.h"

namespace kovra::json {

template <class T>
struct HttpRead {
  std::optional<T> value;
  Refusal refusal;  // set when value is empty
  bool ok() const { return value.has_value(); }
};

// 415 unless the content type is JSON (pass "" for an absent header);
// then 400/422 for a body that does not read.
template <class T>
HttpRead<T> read_http_json_body(std::string_view content_type, std::string_view body) {
  if (!is_json_content_type(content_type)) return {std::nullopt, content_type_refusal()};
  auto r = read_json_body<T>(body);
  if (!r.ok()) return {std::nullopt, body_refusal(r.error())};
  return {std::move(*r), {}};
}

// 400 for a query that does not read; an absent query is the empty text.
template <class T>
HttpRead<T> read_http_query(std::string_view query) {
  auto r = read_query<T>(query);
  if (!r.ok()) return {std::nullopt, query_refusal(r.error().message())};
  return {std::move(*r), {}};
}

}  // namespace kovra::json
