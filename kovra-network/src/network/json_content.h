#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/int128.h"
#include "codec/json/reader.h"

namespace kovra::network {

struct JsonContentMember;

// A JSON value held in memory so that it can be decoded later, once the
// tag that says what it is has been read. Integers keep their exact value
// over the whole u128 and i64 ranges; objects keep their members in the
// order met, repeated keys included.
struct JsonContent {
  enum class Kind { null, boolean, unsigned_integer, negative_integer, floating, string, array, object };

  Kind kind = Kind::null;
  bool boolean = false;
  u128 unsigned_value = 0;  // unsigned_integer
  int64_t negative_value = 0;  // negative_integer
  double floating_value = 0;  // floating
  // An integer written with digits only but beyond u128 (or a negative one
  // beyond i64) is kept as the nearest double with this flag set.
  bool integer_text = false;
  std::string text;  // string
  std::vector<JsonContent> items;  // array
  std::vector<JsonContentMember> members;  // object
};

struct JsonContentMember {
  std::string key;
  JsonContent value;
};

// Reads the whole value at the reader's position into `out`. Nested arrays
// and objects take depth levels of the reader, so the reader's nesting
// limit applies to the whole value. `input` must be the text the reader
// was made from. False on failure, with r.error() set.
bool deserialize_json_content(json::JsonReader& r, std::string_view input, JsonContent& out);

// The description used in "invalid type: {}" texts: null, boolean `true`,
// integer `5`, floating point `1.5`, string "text", sequence, map.
std::string describe_json_content(const JsonContent& c);

}  // namespace kovra::network
