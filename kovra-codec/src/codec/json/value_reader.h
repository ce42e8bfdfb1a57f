#pragma once

// Reads any JSON value into a JsonValue, for answers of outside services
// and records that carry free-form JSON. Integers beyond i64/u64 become the
// nearest double; a key repeated in one object keeps its last value. The
// depth budget applies as for records.

#include "core/error.h"
#include "codec/json/reader.h"
#include "codec/json/value.h"

namespace kovra::json {

bool read_json_value(JsonReader& r, JsonValue& out);

template <class V>
struct Codec;

template <>
struct Codec<JsonValue> {
  static bool read(JsonReader& r, JsonValue& out) { return read_json_value(r, out); }
  static void write(JsonWriter& w, const JsonValue& v) { v.write(w); }
  static Status to_value(const JsonValue& v, JsonValue& out) {
    out = v;
    return {};
  }
};

}  // namespace kovra::json
