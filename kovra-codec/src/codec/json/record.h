#pragma once

// Declarative JSON records.
//
// A record type describes itself once; the description yields its reader
// (object form and array form, exact error texts, body paths), its compact
// and indented writers, its dynamic value and its canonical bytes.
//
//   namespace kovra::ledger {
//   struct ComputeCreditTx {
//     std::string tx_id;
//     std::int64_t amount = 0;
//     kovra::u128 created_at_ms = 0;
//     std::optional<std::string> memo;      // optional: absent/null -> none
//     std::vector<std::string> tags;        // defaulted: may be left off
//   };
//   // Found by argument-dependent lookup; must be constexpr.
//   constexpr auto json_schema(json::Tag<ComputeCreditTx>) {
//     using json::field;
//     return json::record<ComputeCreditTx>(
//         "ComputeCreditTx",  // name used in "struct ComputeCreditTx"
//         field("tx_id", &ComputeCreditTx::tx_id),
//         field("amount", &ComputeCreditTx::amount),
//         field("created_at_ms", &ComputeCreditTx::created_at_ms),
//         field("memo", &ComputeCreditTx::memo),
//         field("tags", &ComputeCreditTx::tags, json::Presence::defaulted));
//   }
//   }  // namespace kovra::ledger
//
//   auto tx = json::read_json_bytes<ComputeCreditTx>(payload);   // gossip/files
//   auto req = json::read_json_body<ChatRequest>(body);          // HTTP bodies
//   std::string bytes = json::write_json_compact(*tx);           // canonical
//   std::string file = json::write_json_pretty(peers);           // files
//   kovra::Result<json::JsonValue> v = json::to_json_value(*tx); // answers
//
// Presence (the default follows the member type):
//   required  - the key must be present (non-optional members);
//   optional  - std::optional members: absent or null is none, but the
//               array form needs an element (null or a value);
//   defaulted - absent keeps the member's initial value (its initialiser,
//               or none/empty), and the array form may end before it.
// Readers fill a freshly constructed record.
// Field types come from json::Codec<Member>: std::string, bool, u8, u32,
// u64, i32, i64, u128, float (f32), double (f64), std::optional<V>,
// std::vector<V>, std::unordered_set<std::string> and nested records. For
// another type specialise json::Codec<V> with
//   static bool read(JsonReader&, V&);            // false: r.error() is set
//   static void write(JsonWriter&, const V&);
//   static Status to_value(const V&, JsonValue&);
// or give the codec per field: field<json::Usize>("n", &T::n),
// field<json::ListOf<json::Usize>>("shape", &T::shape).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/int128.h"
#include "codec/json/read_error.h"
#include "codec/json/reader.h"
#include "codec/json/value.h"
#include "codec/json/writer.h"

namespace kovra::json {

template <class T>
struct Tag {};

void json_schema() = delete;  // anchor; descriptions are found by ADL

enum class Presence { required, optional, defaulted };

template <class V>
struct Codec;  // specialise for own value types

template <class T>
concept HasSchema = requires { json_schema(Tag<T>{}); };

template <class Owner, class Member, class C>
struct FieldDesc {
  using Codec = C;
  using MemberType = Member;
  std::string_view key;
  Member Owner::*member;
  Presence presence;
};

template <class M>
struct IsOptional : std::false_type {};
template <class M>
struct IsOptional<std::optional<M>> : std::true_type {};

template <class C, class M>
using CodecFor = std::conditional_t<std::is_void_v<C>, Codec<M>, C>;

template <class C = void, class Owner, class Member>
constexpr auto field(std::string_view key, Member Owner::*member) {
  return FieldDesc<Owner, Member, CodecFor<C, Member>>{
      key, member, IsOptional<Member>::value ? Presence::optional : Presence::required};
}

template <class C = void, class Owner, class Member>
constexpr auto field(std::string_view key, Member Owner::*member, Presence presence) {
  return FieldDesc<Owner, Member, CodecFor<C, Member>>{key, member, presence};
}

template <class T, class... F>
struct RecordDesc {
  using Type = T;
  std::string_view name;
  std::tuple<F...> fields;
  static constexpr std::size_t size = sizeof...(F);
};

template <class T, class... F>
constexpr RecordDesc<T, F...> record(std::string_view name, F... fields) {
  static_assert(sizeof...(F) <= 63, "records hold at most 63 fields");
  return RecordDesc<T, F...>{name, std::tuple<F...>(fields...)};
}

// "struct Name" and "struct Name with N elements" / "with 1 element".
std::string struct_expected(std::string_view name);
std::string struct_length_expected(std::string_view name, std::size_t fields);

// ------------------------------------------------------------ result type

// A record read from JSON, or the reading error.
template <class T>
class [[nodiscard]] JsonReadResult {
 public:
  JsonReadResult(T value) : value_(std::move(value)) {}         // NOLINT
  JsonReadResult(JsonReadError error) : error_(std::move(error)) {}  // NOLINT

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  const JsonReadError& error() const { return error_; }

 private:
  std::optional<T> value_;
  JsonReadError error_;
};

// ------------------------------------------------------------ scalar codecs

template <>
struct Codec<std::string> {
  static bool read(JsonReader& r, std::string& out) { return r.read_string(out); }
  static void write(JsonWriter& w, const std::string& v) { w.string(v); }
  static Status to_value(const std::string& v, JsonValue& out) {
    out = JsonValue(v);
    return {};
  }
};

template <>
struct Codec<bool> {
  static bool read(JsonReader& r, bool& out) { return r.read_bool(out); }
  static void write(JsonWriter& w, bool v) { w.boolean(v); }
  static Status to_value(bool v, JsonValue& out) {
    out = JsonValue(v);
    return {};
  }
};

template <class U, std::uint64_t Max, const char* Name>
struct UnsignedCodec {
  static bool read(JsonReader& r, U& out) {
    std::uint64_t v;
    if (!r.read_unsigned(Max, Name, v)) return false;
    out = static_cast<U>(v);
    return true;
  }
  static void write(JsonWriter& w, U v) { w.u64(v); }
  static Status to_value(U v, JsonValue& out) {
    out = JsonValue(static_cast<std::uint64_t>(v));
    return {};
  }
};

template <class S, std::int64_t Min, std::int64_t Max, const char* Name>
struct SignedCodec {
  static bool read(JsonReader& r, S& out) {
    std::int64_t v;
    if (!r.read_signed(Min, Max, Name, v)) return false;
    out = static_cast<S>(v);
    return true;
  }
  static void write(JsonWriter& w, S v) { w.i64(v); }
  static Status to_value(S v, JsonValue& out) {
    out = JsonValue(static_cast<std::int64_t>(v));
    return {};
  }
};

inline constexpr char kU8[] = "u8";
inline constexpr char kU16[] = "u16";
inline constexpr char kU32[] = "u32";
inline constexpr char kU64[] = "u64";
inline constexpr char kUsize[] = "usize";
inline constexpr char kI32[] = "i32";
inline constexpr char kI64[] = "i64";

template <>
struct Codec<std::uint8_t> : UnsignedCodec<std::uint8_t, UINT8_MAX, kU8> {};
template <>
struct Codec<std::uint16_t> : UnsignedCodec<std::uint16_t, UINT16_MAX, kU16> {};
template <>
struct Codec<std::uint32_t> : UnsignedCodec<std::uint32_t, UINT32_MAX, kU32> {};
template <>
struct Codec<std::uint64_t> : UnsignedCodec<std::uint64_t, UINT64_MAX, kU64> {};
template <>
struct Codec<std::int32_t> : SignedCodec<std::int32_t, INT32_MIN, INT32_MAX, kI32> {};
template <>
struct Codec<std::int64_t> : SignedCodec<std::int64_t, INT64_MIN, INT64_MAX, kI64> {};

// A 64-bit machine word ("usize" in error texts).
struct Usize : UnsignedCodec<std::uint64_t, UINT64_MAX, kUsize> {};

template <>
struct Codec<u128> {
  static bool read(JsonReader& r, u128& out) { return r.read_u128(out); }
  static void write(JsonWriter& w, u128 v) { w.u128(v); }
  static Status to_value(u128 v, JsonValue& out) {
    if (v > UINT64_MAX) return Error("number out of range");
    out = JsonValue(static_cast<std::uint64_t>(v));
    return {};
  }
};

template <>
struct Codec<float> {
  static bool read(JsonReader& r, float& out) { return r.read_f32(out); }
  static void write(JsonWriter& w, float v) { w.f32(v); }
  // Widened exactly; NaN and the infinities become null.
  static Status to_value(float v, JsonValue& out) {
    out = JsonValue(static_cast<double>(v));
    return {};
  }
};

template <>
struct Codec<double> {
  static bool read(JsonReader& r, double& out) { return r.read_f64(out); }
  static void write(JsonWriter& w, double v) { w.f64(v); }
  static Status to_value(double v, JsonValue& out) {
    out = JsonValue(v);
    return {};
  }
};

// ------------------------------------------------------------ wrappers

template <class C>
struct OptionalOf {
  template <class V>
  static bool read(JsonReader& r, std::optional<V>& out) {
    bool is_null;
    if (!r.read_null(is_null)) return false;
    if (is_null) {
      out.reset();
      return true;
    }
    out.emplace();
    return C::read(r, *out);
  }
  template <class V>
  static void write(JsonWriter& w, const std::optional<V>& v) {
    if (v) {
      C::write(w, *v);
    } else {
      w.null();
    }
  }
  template <class V>
  static Status to_value(const std::optional<V>& v, JsonValue& out) {
    if (!v) {
      out = JsonValue();
      return {};
    }
    return C::to_value(*v, out);
  }
};

template <class V>
struct Codec<std::optional<V>> : OptionalOf<Codec<V>> {};

// A text field that declares its own length bound, larger or smaller than
// the default that readers of callers' input apply to every string
// (kDefaultCallerTextBytes): field<json::Text<256 * 1024>>("draft_text", ...).
// Readers of files and gossip apply no bound, and this codec adds none to
// them, so a record keeps reading there as it always did.
template <std::size_t N>
struct Text {
  static constexpr std::size_t kMaxBytes = N;
  static bool read(JsonReader& r, std::string& out) {
    const std::size_t outer = r.text_limit();
    if (outer == kUnboundedText) return r.read_string(out);
    r.set_text_limit(N);
    const bool ok = r.read_string(out);
    r.set_text_limit(outer);
    return ok;
  }
  static void write(JsonWriter& w, const std::string& v) { w.string(v); }
  static Status to_value(const std::string& v, JsonValue& out) {
    out = JsonValue(v);
    return {};
  }
};

template <std::size_t N>
using OptionalText = OptionalOf<Text<N>>;

// The bound a field's codec declares for callers' input: N for Text<N>
// (optional or not), else the default.
template <class C>
struct DeclaredTextBound {
  static constexpr std::size_t value = kDefaultCallerTextBytes;
};
template <std::size_t N>
struct DeclaredTextBound<Text<N>> {
  static constexpr std::size_t value = N;
};
template <std::size_t N>
struct DeclaredTextBound<OptionalOf<Text<N>>> {
  static constexpr std::size_t value = N;
};

// A list of C's values. Read from callers' input, it holds at most
// MaxElements elements (kDefaultCallerElements unless a field declares its
// own: field<json::ListOf<json::Codec<std::string>, 8192>>(...)); files and
// gossip take any number, as with texts. Its slots are charged to the
// reader's decoded memory as they are made.
template <class C, std::size_t MaxElements = kDefaultCallerElements>
struct ListOf {
  static constexpr std::size_t kMaxElements = MaxElements;
  template <class Container>
  static bool read(JsonReader& r, Container& out) {
    int c = r.peek();
    if (c == -1) return r.fail_eof_value();
    if (c != '[') return r.fail_invalid_type("a sequence");
    if (r.default_element_limit() != kUnboundedElements) r.set_element_limit(MaxElements);
    if (!r.enter()) return false;
    r.advance();
    out.clear();
    bool first = true;
    for (std::size_t i = 0;; ++i) {
      int e = r.next_element(first);
      if (e < 0) return false;
      if (e == 0) break;
      r.push_index(i);
      typename Container::value_type v{};
      if (!C::read(r, v)) return false;
      if (!insert(r, out, std::move(v))) return false;
      r.pop();
    }
    if (!r.end_array()) return false;
    r.leave();
    return true;
  }
  template <class Container>
  static void write(JsonWriter& w, const Container& v) {
    w.begin_array();
    for (const auto& e : v) {
      w.element();
      C::write(w, e);
    }
    w.end_array();
  }
  template <class Container>
  static Status to_value(const Container& v, JsonValue& out) {
    JsonValue::Array arr;
    arr.reserve(v.size());
    for (const auto& e : v) {
      JsonValue ev;
      Status st = C::to_value(e, ev);
      if (!st.ok()) return st;
      arr.push_back(std::move(ev));
    }
    out = JsonValue(std::move(arr));
    return {};
  }

 private:
  template <class V>
  static bool insert(JsonReader& r, std::vector<V>& out, V&& v) {
    const std::size_t before = out.capacity();
    out.push_back(std::move(v));
    return out.capacity() == before || r.charge((out.capacity() - before) * sizeof(V));
  }
  template <class Set, class V>
  static bool insert(JsonReader& r, Set& out, V&& v) {
    // A node (the value, its hash and a link) and a bucket.
    if (out.insert(std::move(v)).second) return r.charge(sizeof(V) + 3 * sizeof(void*));
    return true;
  }
};

template <class V>
struct Codec<std::vector<V>> : ListOf<Codec<V>> {};

// Written in the set's iteration order, which is unordered.
template <>
struct Codec<std::unordered_set<std::string>> : ListOf<Codec<std::string>> {};

// ------------------------------------------------------------ records

namespace detail {

template <class T>
constexpr auto schema_of() {
  return json_schema(Tag<T>{});
}

template <class T, class F>
bool read_field(JsonReader& r, T& out, const F& f) {
  return F::Codec::read(r, out.*(f.member));
}

template <class T, class Desc, std::size_t... I>
bool read_object(JsonReader& r, T& out, const Desc& d, std::index_sequence<I...>) {
  constexpr std::size_t n = sizeof...(I);
  std::uint64_t seen = 0;
  bool first = true;
  for (;;) {
    std::string_view key;
    int k = r.next_key(first, key);
    if (k < 0) return false;
    if (k == 0) break;
    std::size_t idx = n;
    (void)((key.size() == std::get<I>(d.fields).key.size() && key == std::get<I>(d.fields).key
                ? (idx = I, true)
                : false) ||
           ...);
    if (idx < n && ((seen >> idx) & 1)) return r.fail_duplicate_field(key);
    r.push_last_key();
    if (!r.object_colon()) return false;
    bool ok = true;
    if (idx == n) {
      ok = r.skip_value();
    } else {
      (void)((idx == I ? (ok = read_field(r, out, std::get<I>(d.fields)), true) : false) || ...);
      seen |= std::uint64_t{1} << idx;
    }
    if (!ok) return false;
    r.pop();
  }
  r.advance();  // "}"
  bool ok = true;
  // Unseen optional and defaulted fields keep the value they were
  // constructed with (none, empty, or the member's initialiser).
  (void)((((seen >> I) & 1) == 0 && std::get<I>(d.fields).presence == Presence::required &&
          (ok = r.fail_missing_field(std::get<I>(d.fields).key), true)) ||
         ...);
  return ok;
}

template <class T, class Desc, std::size_t... I>
bool read_array(JsonReader& r, T& out, const Desc& d, std::index_sequence<I...>) {
  bool first = true;
  bool closed = false;
  std::size_t count = 0;
  auto one = [&](const auto& f, std::size_t index) {
    if (!closed) {
      int e = r.next_element(first);
      if (e < 0) return false;
      closed = e == 0;
    }
    if (closed) {
      if (f.presence == Presence::defaulted) return true;
      r.advance();  // "]"
      return r.fail_invalid_length(count, struct_length_expected(d.name, sizeof...(I)));
    }
    r.push_index(index);
    if (!read_field(r, out, f)) return false;
    r.pop();
    ++count;
    return true;
  };
  if (!(one(std::get<I>(d.fields), I) && ...)) return false;
  return r.end_array();
}

}  // namespace detail

// Reads a record in its object form or array form.
template <class T>
bool read_record(JsonReader& r, T& out) {
  static constexpr auto desc = detail::schema_of<T>();
  using Seq = std::make_index_sequence<std::remove_cvref_t<decltype(desc)>::size>;
  int c = r.peek();
  if (c == -1) return r.fail_eof_value();
  if (c == '{') {
    if (!r.enter()) return false;
    r.advance();
    if (!detail::read_object(r, out, desc, Seq{})) return false;
    r.leave();
    return true;
  }
  if (c == '[') {
    if (!r.enter()) return false;
    r.advance();
    if (!detail::read_array(r, out, desc, Seq{})) return false;
    r.leave();
    return true;
  }
  return r.fail_invalid_type(struct_expected(desc.name));
}

template <class T>
void write_record(JsonWriter& w, const T& v) {
  static constexpr auto desc = detail::schema_of<T>();
  w.begin_object();
  std::apply(
      [&](const auto&... f) {
        ((w.key(f.key), std::remove_cvref_t<decltype(f)>::Codec::write(w, v.*(f.member))), ...);
      },
      desc.fields);
  w.end_object();
}

template <class T>
Status record_to_value(const T& v, JsonValue& out) {
  static constexpr auto desc = detail::schema_of<T>();
  JsonValue obj = JsonValue::object();
  Status st;
  std::apply(
      [&](const auto&... f) {
        (void)(([&] {
                 JsonValue fv;
                 st = std::remove_cvref_t<decltype(f)>::Codec::to_value(v.*(f.member), fv);
                 if (!st.ok()) return false;
                 obj.set(std::string(f.key), std::move(fv));
                 return true;
               }() &&
               ...));
      },
      desc.fields);
  if (!st.ok()) return st;
  out = std::move(obj);
  return {};
}

template <HasSchema T>
struct Codec<T> {
  static bool read(JsonReader& r, T& out) { return read_record(r, out); }
  static void write(JsonWriter& w, const T& v) { write_record(w, v); }
  static Status to_value(const T& v, JsonValue& out) { return record_to_value(v, out); }
};

// ------------------------------------------------------------ entry points

// Reads one T from an HTTP request body: errors carry the path; bytes after
// the value are not examined. Every string is bounded by
// kDefaultCallerTextBytes and every array and object by
// kDefaultCallerElements unless its field declares its own bound; the
// decoded values are charged to `memory` when one is given.
template <class T>
JsonReadResult<T> read_json_body(std::string_view bytes, DecodedMemory* memory = nullptr) {
  JsonReader r(bytes, true);
  r.set_text_limit(kDefaultCallerTextBytes);
  r.set_default_element_limit(kDefaultCallerElements);
  r.set_decoded_memory(memory);
  T out{};
  if (!Codec<T>::read(r, out)) return r.error();
  return out;
}

// Reads one T from a gossip payload or a file: no path; only white space
// may follow the value ("trailing characters").
template <class T>
JsonReadResult<T> read_json_bytes(std::string_view bytes) {
  JsonReader r(bytes, false);
  T out{};
  if (!Codec<T>::read(r, out) || !r.finish()) return r.error();
  return out;
}

// Reads one T from a message an HTTP caller sent outside a body (a
// WebSocket message): as read_json_bytes, with the strings, arrays and
// objects bounded as in read_json_body.
template <class T>
JsonReadResult<T> read_json_caller_message(std::string_view bytes) {
  JsonReader r(bytes, false);
  r.set_text_limit(kDefaultCallerTextBytes);
  r.set_default_element_limit(kDefaultCallerElements);
  T out{};
  if (!Codec<T>::read(r, out) || !r.finish()) return r.error();
  return out;
}

// Appends the compact JSON (canonical bytes) of v.
template <class T>
void append_json_compact(std::string& out, const T& v) {
  JsonWriter w(out, false);
  Codec<T>::write(w, v);
}

template <class T>
std::string write_json_compact(const T& v) {
  std::string out;
  append_json_compact(out, v);
  return out;
}

// Indented JSON (two spaces, no final line feed), used for files.
template <class T>
std::string write_json_pretty(const T& v) {
  std::string out;
  JsonWriter w(out, true);
  Codec<T>::write(w, v);
  return out;
}

// The dynamic value of v; fails only with "number out of range" (a u128
// above 2^64-1). Never throws.
template <class T>
Result<JsonValue> to_json_value(const T& v) {
  JsonValue out;
  Status st = Codec<T>::to_value(v, out);
  if (!st.ok()) return st.error();
  return out;
}

}  // namespace kovra::json
