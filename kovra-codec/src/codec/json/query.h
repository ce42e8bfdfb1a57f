#pragma once

// Query strings of GET routes read into records that are described with
// json_schema (see record.h); fields may be std::string, u32, u64, bool or
// std::optional of those. A text value is bounded as a body's strings are
// (kDefaultCallerTextBytes, or the field's json::Text<N>).
//
//   struct PopResultQuery { std::optional<std::string> request_id; };
//   auto q = json::read_query<PopResultQuery>(uri_query);  // Result<T>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/error.h"
#include "codec/json/record.h"

namespace kovra::json {

// One decoded key/value pair of a query string.
struct QueryPair {
  std::string key;
  std::string value;
  // The value with percent escapes decoded but "+" kept, for numbers and
  // booleans: "limit=+5" gives 5 while "model_id=a+b" gives "a b".
  std::string value_plus_kept;
};

// Splits at "&" (empty pieces skipped), then at the first "="; "+" becomes
// a space, percent escapes are decoded, invalid UTF-8 becomes U+FFFD
// (application/x-www-form-urlencoded parsing).
std::vector<QueryPair> parse_query_pairs(std::string_view query);

// "invalid length N, expected a string of at most M bytes": the text of a
// query value longer than its field's bound, as the body reader words it.
std::string text_too_long_message(std::size_t size, std::size_t max_bytes);

// Value converters; each returns false with the error text in `error`.
bool query_value_parse_u32(std::string_view value, std::uint32_t& out, std::string& error);
bool query_value_parse_integer(std::string_view value, std::uint64_t& out, std::string& error);
bool query_value_parse_bool(std::string_view value, bool& out, std::string& error);

template <class V>
struct QueryCodec;

template <>
struct QueryCodec<std::string> {
  static constexpr bool kText = true;
  static bool parse(std::string_view v, std::string& out, std::string&) {
    out.assign(v);
    return true;
  }
};
template <>
struct QueryCodec<std::uint32_t> {
  static bool parse(std::string_view v, std::uint32_t& out, std::string& e) {
    return query_value_parse_u32(v, out, e);
  }
};
template <>
struct QueryCodec<std::uint64_t> {
  static bool parse(std::string_view v, std::uint64_t& out, std::string& e) {
    return query_value_parse_integer(v, out, e);
  }
};
template <>
struct QueryCodec<bool> {
  static bool parse(std::string_view v, bool& out, std::string& e) {
    return query_value_parse_bool(v, out, e);
  }
};
template <class V>
struct QueryCodec<std::optional<V>> {
  static constexpr bool kText = std::is_same_v<V, std::string>;
  static bool parse(std::string_view v, std::optional<V>& out, std::string& e) {
    out.emplace();
    return QueryCodec<V>::parse(v, *out, e);
  }
};

namespace detail {

template <class C>
constexpr bool is_text() {
  if constexpr (requires { C::kText; }) {
    return C::kText;
  } else {
    return false;
  }
}

template <class T, class Desc, std::size_t... I>
Result<T> read_query_fields(const Desc& d, std::string_view query, std::index_sequence<I...>) {
  constexpr std::size_t n = sizeof...(I);
  T out{};
  std::uint64_t seen = 0;
  std::string error;
  for (const QueryPair& p : parse_query_pairs(query)) {
    std::size_t idx = n;
    (void)((p.key.size() == std::get<I>(d.fields).key.size() && p.key == std::get<I>(d.fields).key
                ? (idx = I, true)
                : false) ||
           ...);
    if (idx == n) continue;
    if ((seen >> idx) & 1) return Error("duplicate field `" + p.key + "`");
    seen |= std::uint64_t{1} << idx;
    bool ok = true;
    auto convert = [&](const auto& f) {
      using F = std::remove_cvref_t<decltype(f)>;
      using C = QueryCodec<typename F::MemberType>;
      if constexpr (is_text<C>()) {
        // The same bound as a body's strings: the default unless declared.
        constexpr std::size_t max_bytes = DeclaredTextBound<typename F::Codec>::value;
        if (p.value.size() > max_bytes) {
          error = text_too_long_message(p.value.size(), max_bytes);
          return false;
        }
      }
      return C::parse(is_text<C>() ? p.value : p.value_plus_kept, out.*(f.member), error);
    };
    (void)((idx == I ? (ok = convert(std::get<I>(d.fields)), true) : false) || ...);
    if (!ok) return Error(error);
  }
  (void)((((seen >> I) & 1) == 0 && std::get<I>(d.fields).presence == Presence::required &&
          (error = "missing field `" + std::string(std::get<I>(d.fields).key) + "`", true)) ||
         ...);
  if (!error.empty()) return Error(error);
  return out;
}

}  // namespace detail

// Reads a query record; the error is the bare text (no position, no path).
template <class T>
Result<T> read_query(std::string_view query) {
  static constexpr auto desc = detail::schema_of<T>();
  return detail::read_query_fields<T>(
      desc, query, std::make_index_sequence<std::remove_cvref_t<decltype(desc)>::size>{});
}

}  // namespace kovra::json
