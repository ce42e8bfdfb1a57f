#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/int128.h"

namespace kovra::json {

class JsonWriter;

// A dynamic JSON value, from which control-API answers are built.
// A number holds an unsigned 64-bit integer, a negative signed 64-bit
// integer or a finite double (non-finite doubles become null). An object
// keeps its keys unique and in ascending byte order whatever the insertion
// order; setting a key it already holds replaces the value.
class JsonValue {
 public:
  enum class Kind { null, boolean, u64, i64, f64, string, array, object };
  using Array = std::vector<JsonValue>;
  using Member = std::pair<std::string, JsonValue>;  // key, value
  using Object = std::vector<Member>;                // sorted by key

  JsonValue() = default;
  JsonValue(std::nullptr_t) {}                         // NOLINT
  JsonValue(bool v) : v_(v) {}                         // NOLINT
  JsonValue(double v);                                 // NOLINT
  JsonValue(float v) : JsonValue(static_cast<double>(v)) {}  // NOLINT: widened exactly
  JsonValue(std::string v) : v_(std::move(v)) {}       // NOLINT
  JsonValue(std::string_view v) : v_(std::string(v)) {}  // NOLINT
  JsonValue(const char* v) : v_(std::string(v)) {}     // NOLINT
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
  JsonValue(I v) {  // NOLINT
    if constexpr (std::is_signed_v<I>) {
      if (v < 0) {
        v_ = static_cast<std::int64_t>(v);
        return;
      }
    }
    v_ = static_cast<std::uint64_t>(v);
  }
  JsonValue(Array a) : v_(std::move(a)) {}  // NOLINT

  static JsonValue array() { return JsonValue(Array{}); }
  static JsonValue object();
  // A u128 as a number; above 2^64-1 fails with "number out of range".
  static Result<JsonValue> from_u128(u128 v);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::null; }
  bool is_object() const { return kind() == Kind::object; }
  bool is_array() const { return kind() == Kind::array; }

  // Accessors; the kind must match.
  bool as_bool() const { return std::get<bool>(v_); }
  std::uint64_t as_u64() const { return std::get<std::uint64_t>(v_); }
  std::int64_t as_i64() const { return std::get<std::int64_t>(v_); }
  double as_f64() const { return std::get<double>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }

  // Object: inserts or replaces; a null value turns into an empty object
  // first. Returns *this for chaining.
  JsonValue& set(std::string key, JsonValue value);
  // Object member or nullptr.
  const JsonValue* find(std::string_view key) const;
  // Array: appends; a null value turns into an empty array first.
  JsonValue& push_back(JsonValue value);

  // Writes the value with the compact or indented rules.
  void write(JsonWriter& w) const;
  std::string to_compact() const;
  std::string to_pretty() const;

  bool operator==(const JsonValue& other) const;

 private:
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array,
               Object>
      v_;
};

using JsonMember = JsonValue::Member;

// Builds an object from members given in any order, e.g.
//   json_object({{"ok", true}, {"detail", "queued"}}).
JsonValue json_object(std::vector<JsonMember> members);

}  // namespace kovra::json
