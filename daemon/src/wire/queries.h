/*
 * Declares what each GET route accepts in its query string, as one struct and one json_schema
 * overload per route. The schema names are the query keys. An std::optional member may be absent,
 * while a plain member makes the read fail when its key is missing. Unknown keys are skipped, but
 * a known key given twice is an error.
 */
#pragma once

// Query records of the GET routes, read with json::read_query<T>(query).

#include <cstdint>
#include <optional>
#include <string>

#include "codec/json/query.h"

namespace kovra::wire {

// GET "/layers/next"
struct LayersNextQuery {
  std::optional<std::string> model_id;
  // Still required: the zero only initializes the struct, and a query without this key fails with
  // a missing field error.
  std::uint32_t current_layer = 0;
  std::optional<std::uint64_t> limit;
};
constexpr auto json_schema(json::Tag<LayersNextQuery>) {
  using R = LayersNextQuery;
  using json::field;
  return json::record<R>("LayersNextQuery", field("model_id", &R::model_id),
                         field("current_layer", &R::current_layer), field("limit", &R::limit));
}

// GET "/pop-result"
struct PopResultQuery {
  // An absent key gives nullopt, but `request_id=` gives an empty string that is present, so code
  // using this must tell the two apart.
  std::optional<std::string> request_id;
};
constexpr auto json_schema(json::Tag<PopResultQuery>) {
  return json::record<PopResultQuery>("PopResultQuery",
                                      json::field("request_id", &PopResultQuery::request_id));
}

// GET "/ledger/export"
struct LedgerExportQuery {
  std::optional<std::uint64_t> from_height;
  // A bare `limit` is not the same as no limit: its empty text fails to parse as an integer.
  std::optional<std::uint64_t> limit;
};
constexpr auto json_schema(json::Tag<LedgerExportQuery>) {
  using R = LedgerExportQuery;
  return json::record<R>("LedgerExportQuery", json::field("from_height", &R::from_height),
                         json::field("limit", &R::limit));
}

// GET "/v1/pow/challenge"
struct PowChallengeQuery {
  std::string peer_id;
  std::optional<std::uint64_t> hardware_concurrency;
  // Reads only the words `true` and `false`; `is_mobile=1` is rejected.
  std::optional<bool> is_mobile;
};
constexpr auto json_schema(json::Tag<PowChallengeQuery>) {
  using R = PowChallengeQuery;
  using json::field;
  return json::record<R>("PowChallengeQuery", field("peer_id", &R::peer_id),
                         field("hardware_concurrency", &R::hardware_concurrency),
                         field("is_mobile", &R::is_mobile));
}

// GET "/pipeline/pop-forward-result"
struct ForwardResultQuery {
  std::optional<std::string> request_id;
  // Independent of request_id for the reader: a query with one, both or neither of them reads.
  std::optional<std::string> step_id;
};
constexpr auto json_schema(json::Tag<ForwardResultQuery>) {
  using R = ForwardResultQuery;
  return json::record<R>("ForwardResultQuery", json::field("request_id", &R::request_id),
                         json::field("step_id", &R::step_id));
}

// GET "/browser-layer/work"
struct BrowserLayerWorkQuery {
  std::string session_id;
};
constexpr auto json_schema(json::Tag<BrowserLayerWorkQuery>) {
  return json::record<BrowserLayerWorkQuery>(
      "BrowserLayerWorkQuery", json::field("session_id", &BrowserLayerWorkQuery::session_id));
}

}  // namespace kovra::wire
