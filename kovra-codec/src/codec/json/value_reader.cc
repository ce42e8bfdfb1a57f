/*
 * Parses one JSON value of any shape by looking at its first byte and recursing into arrays and
 * objects. The reader carries the position, the error, the nesting depth and the path to the
 * current value, and storage growth is charged to it. On failure the function returns false and
 * leaves the output untouched, because each case assigns it only after its read has succeeded.
 */
#include "codec/json/value_reader.h"

#include <string>

namespace kovra::json {

bool read_json_value(JsonReader& r, JsonValue& out) {
  int c = r.peek();
  switch (c) {
    case -1:
      return r.fail_eof_value();
    case 'n': {
      bool is_null;
      if (!r.read_null(is_null)) return false;
      out = JsonValue();
      return true;
    }
    case 't':
    case 'f': {
      bool b;
      if (!r.read_bool(b)) return false;
      out = JsonValue(b);
      return true;
    }
    case '"': {
      std::string s;
      if (!r.read_string(s)) return false;
      out = JsonValue(std::move(s));
      return true;
    }
    case '[': {
      if (!r.enter()) return false;
      r.advance();
      JsonValue::Array items;
      bool first = true;
      for (std::size_t i = 0;; ++i) {
        // Negative means failure, zero the end of the array, and otherwise an element follows.
        int e = r.next_element(first);
        if (e < 0) return false;
        if (e == 0) break;
        r.push_index(i);
        const std::size_t before = items.capacity();
        items.emplace_back();
        // Charges only when the vector has grown, and only for the added slots: going from 4 to 8
        // charges 4 values.
        if (items.capacity() != before && !r.charge((items.capacity() - before) * sizeof(JsonValue))) {
          return false;
        }
        if (!read_json_value(r, items.back())) return false;
        // Reached only on success. A failed read keeps its path entries, so the error can name a
        // place such as a[1].b.
        r.pop();
      }
      if (!r.end_array()) return false;
      r.leave();
      out = JsonValue(std::move(items));
      return true;
    }
    case '{': {
      if (!r.enter()) return false;
      r.advance();
      JsonValue obj = JsonValue::object();
      bool first = true;
      for (;;) {
        std::string_view key_view;
        int k = r.next_key(first, key_view);
        if (k < 0) return false;
        if (k == 0) break;
        // Makes an owned copy, because the key is needed again after the nested value has been
        // read.
        std::string key(key_view);
        // The member, its key's heap block, and the slack of the sorted
        // vector that holds the members.
        std::size_t member = 2 * sizeof(JsonValue::Member);
        // A capacity above that of an empty string means the key outgrew the inline buffer. The
        // extra byte is for the terminator.
        if (key.capacity() > std::string().capacity()) member += heap_block_bytes(key.capacity() + 1);
        if (!r.charge(member)) return false;
        r.push_last_key();
        if (!r.object_colon()) return false;
        JsonValue v;
        if (!read_json_value(r, v)) return false;
        r.pop();
        // A repeated key replaces the earlier value here, though its charge was still made.
        obj.set(std::move(key), std::move(v));
      }
      r.advance();  // "}"
      r.leave();
      out = std::move(obj);
      return true;
    }
    default:
      break;
  }
  if (c == '-' || (c >= '0' && c <= '9')) {
    JsonNumber n;
    if (!r.read_number(n, "a number")) return false;
    switch (n.kind) {
      case JsonNumber::Kind::u64: out = JsonValue(n.u); break;
      case JsonNumber::Kind::i64: out = JsonValue(n.i); break;
      case JsonNumber::Kind::f64: out = JsonValue(n.f); break;
    }
    return true;
  }
  return r.fail_peek(JsonReader::Code::expected_value);
}

}  // namespace kovra::json
