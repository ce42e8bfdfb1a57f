/*
 * Reads one JSON value of whatever shape into a JsonContent tree, and names the top of such a tree
 * for error texts. deserialize_json_content picks a branch from the next character and calls
 * itself for array items and object members; read_number goes back to the source text when the
 * reader yields only a double. The reader carries position, depth and error through the recursion,
 * so a false return unwinds at once.
 */
#include "network/json_content.h"

#include "codec/json/writer.h"

namespace kovra::network {
namespace {

// Exact value of a digits-only integer text, false when beyond u128.
bool parse_u128_digits(std::string_view digits, u128& out) {
  const u128 max = ~u128{0};
  u128 v = 0;
  for (char ch : digits) {
    unsigned d = static_cast<unsigned>(ch - '0');
    // Tests before multiplying, since u128 would wrap silently. The maximum ends in 455: with v
    // holding all its digits but the last, d = 5 gives a limit equal to v and passes, while d = 6
    // lowers the limit by one and fails.
    if (v > (max - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

bool read_number(json::JsonReader& r, std::string_view input, JsonContent& out) {
  const size_t start = r.offset();
  json::JsonNumber n;
  if (!r.read_number(n, "a number")) return false;
  // The digits are needed again because a double cannot hold every large integer exactly; the
  // offsets index `input`, hence it must be the reader's own text.
  std::string_view raw = input.substr(start, r.offset() - start);
  const bool negative = !raw.empty() && raw.front() == '-';
  const bool digits_only = raw.find_first_of(".eE") == std::string_view::npos;
  switch (n.kind) {
    case json::JsonNumber::Kind::u64:
      out.kind = JsonContent::Kind::unsigned_integer;
      out.unsigned_value = n.u;
      return true;
    case json::JsonNumber::Kind::i64:
      out.kind = JsonContent::Kind::negative_integer;
      out.negative_value = n.i;
      return true;
    case json::JsonNumber::Kind::f64:
      break;
  }
  if (digits_only && !negative && parse_u128_digits(raw, out.unsigned_value)) {
    out.kind = JsonContent::Kind::unsigned_integer;
    return true;
  }
  out.kind = JsonContent::Kind::floating;
  out.floating_value = n.f;
  // 1e3 and 1.5 leave the flag false, -9223372036854775809 sets it, and -0 counts as a true double
  // because only that keeps its sign.
  out.integer_text = digits_only && !(negative && raw == "-0");
  return true;
}

}  // namespace

bool deserialize_json_content(json::JsonReader& r, std::string_view input, JsonContent& out) {
  // Drops whatever a reused object held; after a failure `out` may still hold a partly read value.
  out = JsonContent{};
  int c = r.peek();
  switch (c) {
    case -1:
      return r.fail_eof_value();
    case 'n': {
      bool is_null = false;
      if (!r.read_null(is_null)) return false;
      out.kind = JsonContent::Kind::null;
      return true;
    }
    case 't':
    case 'f':
      out.kind = JsonContent::Kind::boolean;
      return r.read_bool(out.boolean);
    case '"':
      out.kind = JsonContent::Kind::string;
      return r.read_string(out.text);
    case '[': {
      if (!r.enter()) return false;
      r.advance();
      out.kind = JsonContent::Kind::array;
      bool first = true;
      for (;;) {
        int e = r.next_element(first);
        if (e < 0) return false;
        if (e == 0) break;
        // Charges only when the vector grows, and for the added slots: going from 4 to 8 charges
        // four elements, the next three items nothing.
        const size_t before = out.items.capacity();
        out.items.emplace_back();
        if (out.items.capacity() != before && !r.charge((out.items.capacity() - before) * sizeof(JsonContent))) {
          return false;
        }
        if (!deserialize_json_content(r, input, out.items.back())) return false;
      }
      if (!r.end_array()) return false;
      // Gives the level back so that siblings do not add up: [[],[]] needs two levels, not three.
      r.leave();
      return true;
    }
    case '{': {
      if (!r.enter()) return false;
      r.advance();
      out.kind = JsonContent::Kind::object;
      bool first = true;
      for (;;) {
        std::string_view key;
        int k = r.next_key(first, key);
        if (k < 0) return false;
        if (k == 0) break;
        const size_t before = out.members.capacity();
        out.members.push_back({std::string(key), JsonContent{}});
        size_t taken = (out.members.capacity() - before) * sizeof(out.members.back());
        // A short key lives inside the string object, already counted by sizeof; a longer one
        // needs its own block, charged as its length plus the terminator.
        if (key.size() > std::string().capacity()) taken += key.size() + 1;
        if (!r.charge(taken)) return false;
        if (!r.object_colon()) return false;
        if (!deserialize_json_content(r, input, out.members.back().value)) return false;
      }
      r.advance();  // "}"
      r.leave();
      return true;
    }
    default:
      if (c == '-' || (c >= '0' && c <= '9')) return read_number(r, input, out);
      return r.fail_peek(json::JsonReader::Code::expected_value);
  }
}

std::string describe_json_content(const JsonContent& c) {
  std::string d;
  switch (c.kind) {
    case JsonContent::Kind::null:
      return "null";
    case JsonContent::Kind::boolean:
      return c.boolean ? "boolean `true`" : "boolean `false`";
    case JsonContent::Kind::unsigned_integer:
      d = "integer `";
      json::append_u128(d, c.unsigned_value);
      break;
    case JsonContent::Kind::negative_integer:
      d = "integer `";
      json::append_i64(d, c.negative_value);
      break;
    case JsonContent::Kind::floating:
      d = "floating point `";
      json::append_f64(d, c.floating_value);
      break;
    case JsonContent::Kind::string:
      d = "string ";
      json::append_string(d, c.text);
      // Returns early because the text carries its own quotes and must not get the closing
      // backtick added below.
      return d;
    case JsonContent::Kind::array:
      return "sequence";
    case JsonContent::Kind::object:
      return "map";
  }
  d += '`';
  return d;
}

}  // namespace kovra::network
