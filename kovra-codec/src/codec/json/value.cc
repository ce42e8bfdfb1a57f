/*
 * Builds, searches, compares and prints dynamic JSON trees. Objects are vectors kept sorted by
 * key, so both insertion and lookup use binary search and the output order does not depend on how
 * the tree was built. Printing walks the tree recursively and hands each piece to a JsonWriter,
 * which does the punctuation.
 */
#include "codec/json/value.h"

#include <algorithm>
#include <cmath>

#include "codec/json/writer.h"

namespace kovra::json {

JsonValue::JsonValue(double v) {
  // A NaN or infinity leaves the variant in its first alternative, which is null.
  if (std::isfinite(v)) v_ = v;
}

JsonValue JsonValue::object() {
  JsonValue v;
  v.v_ = Object{};
  return v;
}

Result<JsonValue> JsonValue::from_u128(u128 v) {
  if (v > UINT64_MAX) return Error("number out of range");
  return JsonValue(static_cast<std::uint64_t>(v));
}

JsonValue& JsonValue::set(std::string key, JsonValue value) {
  if (is_null()) v_ = Object{};
  // Throws std::bad_variant_access if the value is neither null nor an object.
  Object& obj = std::get<Object>(v_);
  // Finds the first key not less than the new one. With "a" and "c" stored, "b" lands on "c", and
  // inserting there keeps the order that find depends on.
  auto it = std::lower_bound(obj.begin(), obj.end(), key,
                             [](const JsonMember& m, const std::string& k) { return m.first < k; });
  if (it != obj.end() && it->first == key) {
    it->second = std::move(value);
  } else {
    obj.insert(it, JsonMember{std::move(key), std::move(value)});
  }
  return *this;
}

const JsonValue* JsonValue::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  const Object& obj = std::get<Object>(v_);
  auto it = std::lower_bound(obj.begin(), obj.end(), key,
                             [](const JsonMember& m, std::string_view k) { return m.first < k; });
  if (it != obj.end() && it->first == key) return &it->second;
  return nullptr;
}

JsonValue& JsonValue::push_back(JsonValue value) {
  if (is_null()) v_ = Array{};
  std::get<Array>(v_).push_back(std::move(value));
  return *this;
}

void JsonValue::write(JsonWriter& w) const {
  // kind() is a cast of the variant index, so the enum and the variant's alternatives must stay in
  // the same order.
  switch (kind()) {
    case Kind::null:
      w.null();
      break;
    case Kind::boolean:
      w.boolean(std::get<bool>(v_));
      break;
    case Kind::u64:
      w.u64(std::get<std::uint64_t>(v_));
      break;
    case Kind::i64:
      w.i64(std::get<std::int64_t>(v_));
      break;
    case Kind::f64:
      w.f64(std::get<double>(v_));
      break;
    case Kind::string:
      w.string(std::get<std::string>(v_));
      break;
    case Kind::array:
      w.begin_array();
      for (const JsonValue& e : std::get<Array>(v_)) {
        // Must come before the value, since it writes the separating comma and the indentation.
        w.element();
        e.write(w);
      }
      w.end_array();
      break;
    case Kind::object:
      w.begin_object();
      for (const JsonMember& m : std::get<Object>(v_)) {
        w.key(m.first);
        m.second.write(w);
      }
      w.end_object();
      break;
  }
}

std::string JsonValue::to_compact() const {
  std::string out;
  JsonWriter w(out, false);
  write(w);
  return out;
}

std::string JsonValue::to_pretty() const {
  std::string out;
  JsonWriter w(out, true);
  write(w);
  return out;
}

// Alternatives must match as well as contents: an unsigned 1 and a double 1.0 are not equal.
bool JsonValue::operator==(const JsonValue& other) const { return v_ == other.v_; }

JsonValue json_object(std::vector<JsonMember> members) {
  JsonValue obj = JsonValue::object();
  // Members go in one by one, so the last of several equal keys wins.
  for (JsonMember& m : members) obj.set(std::move(m.first), std::move(m.second));
  return obj;
}

}  // namespace kovra::json
