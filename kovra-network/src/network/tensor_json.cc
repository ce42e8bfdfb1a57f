/*
 * Reads tensor records from JSON along two paths that share one set of field tables. A table lists
 * a record's keys in order, each with a presence and two functions taken from a rule struct:
 * read() pulls the value from the text, from() converts a buffered one. read_direct() and
 * read_buffered() walk a table for both the object form, matched by key, and the array form,
 * matched by position; nested records re-enter through the public readers. Writing uses the
 * json_schema descriptions in the header instead, so a change to a field has to be made in both
 * places.
 */
#include "network/tensor_json.h"

#include <array>
#include <limits>

#include "codec/json/writer.h"

namespace kovra::network {
namespace {

using json::JsonReader;
using json::Presence;

// A name's position is its TensorDtype value: tensor_dtype_name() indexes by the enum and the
// readers cast the index back, so the order here must follow the enum. unknown_dtype() spells the
// same list out by hand.
constexpr std::array<std::string_view, 4> kDtypeNames = {"fp16", "fp32", "bf16", "quantized"};

std::string invalid_type(const JsonContent& c, std::string_view expected) {
  return "invalid type: " + describe_json_content(c) + ", expected " + std::string(expected);
}

// ---- value rules, one struct per field type: read() from the text,
// from() from a buffered value (an empty string means success).

struct Text {
  static bool read(JsonReader& r, std::string& v) { return r.read_string(v); }
  static std::string from(const JsonContent& c, std::string& v) {
    if (c.kind != JsonContent::Kind::string) return invalid_type(c, "a string");
    v = c.text;
    return {};
  }
};

// null empties the optional; for other input the value is created first, so that Inner has an
// object to fill. If Inner then fails, the optional is left holding that half-read value, so the
// result counts only on success.
template <class Inner>
struct Nullable {
  template <class V>
  static bool read(JsonReader& r, std::optional<V>& v) {
    bool is_null = false;
    if (!r.read_null(is_null)) return false;
    if (is_null) {
      v.reset();
      return true;
    }
    v.emplace();
    return Inner::read(r, *v);
  }
  template <class V>
  static std::string from(const JsonContent& c, std::optional<V>& v) {
    if (c.kind == JsonContent::Kind::null) {
      v.reset();
      return {};
    }
    v.emplace();
    return Inner::from(c, *v);
  }
};

template <class U, const char* Name>
struct Unsigned {
  static bool read(JsonReader& r, U& v) { return json::Codec<U>::read(r, v); }
  static std::string from(const JsonContent& c, U& v) {
    const std::string expected = Name;
    switch (c.kind) {
      case JsonContent::Kind::unsigned_integer:
        // Compared before the cast, which would otherwise wrap: 4294967296 read as a u32 would
        // become 0.
        if (c.unsigned_value > std::numeric_limits<U>::max()) {
          std::string d = "invalid value: integer `";
          json::append_u128(d, c.unsigned_value);
          return d + "`, expected " + expected;
        }
        v = static_cast<U>(c.unsigned_value);
        return {};
      case JsonContent::Kind::negative_integer:
        return "invalid value: " + describe_json_content(c) + ", expected " + expected;
      case JsonContent::Kind::floating:
        // integer_text sets apart a number written as an integer yet held as floating: the
        // complaint is then its size, while a number such as 1.5 is of the wrong type.
        if (c.integer_text) return "number out of range";
        return invalid_type(c, expected);
      default:
        return invalid_type(c, expected);
    }
  }
};

constexpr char kU32[] = "u32";
constexpr char kU64[] = "u64";
using U32 = Unsigned<uint32_t, kU32>;
using U64 = Unsigned<uint64_t, kU64>;

// Milliseconds beyond 2^64-1: exact in both paths.
struct U128 {
  static bool read(JsonReader& r, u128& v) { return r.read_u128(v); }
  static std::string from(const JsonContent& c, u128& v) {
    switch (c.kind) {
      case JsonContent::Kind::unsigned_integer:
        v = c.unsigned_value;
        return {};
      case JsonContent::Kind::negative_integer:
        return "number out of range";
      case JsonContent::Kind::floating:
        if (c.integer_text) return "number out of range";
        return invalid_type(c, "u128");
      default:
        return invalid_type(c, "u128");
    }
  }
};

// Inner is used by from() alone; read() goes through json::Codec<V>, so the rule and the codec of
// an element type have to accept the same values. from() stops at the first bad element, and the
// error text doesn't carry its index.
template <class Inner>
struct List {
  template <class V>
  static bool read(JsonReader& r, std::vector<V>& v) {
    return json::ListOf<json::Codec<V>>::read(r, v);
  }
  template <class V>
  static std::string from(const JsonContent& c, std::vector<V>& v) {
    if (c.kind != JsonContent::Kind::array) return invalid_type(c, "a sequence");
    v.clear();
    v.reserve(c.items.size());
    for (const auto& item : c.items) {
      V e{};
      if (std::string err = Inner::from(item, e); !err.empty()) return err;
      v.push_back(std::move(e));
    }
    return {};
  }
};

using Shape = List<U64>;
using Pool = Nullable<List<Text>>;

struct Dtype {
  static bool read(JsonReader& r, TensorDtype& v) { return read_tensor_dtype(r, v); }
  static std::string from(const JsonContent& c, TensorDtype& v) {
    auto d = read_tensor_dtype_buffered(c);
    if (!d.ok()) return d.error().message();
    v = d.value();
    return {};
  }
};

// Both functions call public readers declared in the header, which lets this rule reach
// kChunkTable although the table is defined further down. from() turns a Result into the
// empty-or-error text the tables expect, so an error message must not be empty.
struct Chunk {
  static bool read(JsonReader& r, TensorChunkRef& v) { return read_tensor_chunk_ref_json(r, v); }
  static std::string from(const JsonContent& c, TensorChunkRef& v) {
    auto x = read_tensor_chunk_ref_buffered(c);
    if (!x.ok()) return x.error().message();
    v = std::move(x).value();
    return {};
  }
};

struct Blob {
  static bool read(JsonReader& r, TensorBlobRef& v) { return read_tensor_blob_ref_json(r, v); }
  static std::string from(const JsonContent& c, TensorBlobRef& v) {
    auto x = read_tensor_blob_ref_buffered(c);
    if (!x.ok()) return x.error().message();
    v = std::move(x).value();
    return {};
  }
};

// ---- records as tables of fields

template <class T>
struct Field {
  std::string_view key;
  Presence presence;  // defaulted: the array form may end before it
  bool (*read)(JsonReader&, T&);
  std::string (*from)(const JsonContent&, T&);
};

template <class T, auto Member, class Rule>
constexpr Field<T> make(std::string_view key, Presence presence) {
  return {key, presence, [](JsonReader& r, T& out) { return Rule::read(r, out.*Member); },
          [](const JsonContent& c, T& out) { return Rule::from(c, out.*Member); }};
}

// Position in `fields` carries meaning: it is the index in the array form, the number the field_id
// functions return, and the bit in the readers' 64-bit `seen` mask, which limits N to 64.
template <class T, size_t N>
struct RecordTable {
  std::string_view name;
  std::array<Field<T>, N> fields;

  std::optional<size_t> find(std::string_view key) const {
    for (size_t i = 0; i < N; ++i) {
      if (fields[i].key == key) return i;
    }
    return std::nullopt;
  }
  // The first field at or after `from` that an array may not leave off.
  std::optional<size_t> first_needed(size_t from) const {
    // For an activation array that ends after four elements, index 4 (target_peer_pool) is
    // defaulted and passed over, so the answer is 5, tensor_name. From index 8 on there is none.
    for (size_t i = from; i < N; ++i) {
      if (fields[i].presence != Presence::defaulted) return i;
    }
    return std::nullopt;
  }
};

// Fields absent from the input stay as they were in `out`, so the caller should pass a fresh
// record; on failure `out` may already hold some of the new values. leave() and pop() run only on
// success: after a failure the reader is spent, and the entries still pushed are the path to the
// member that failed.
template <class T, size_t N>
bool read_direct(JsonReader& r, T& out, const RecordTable<T, N>& table) {
  int c = r.peek();
  if (c == -1) return r.fail_eof_value();
  if (c == '{') {
    if (!r.enter()) return false;
    r.advance();
    uint64_t seen = 0;
    bool first = true;
    for (;;) {
      std::string_view key;
      int k = r.next_key(first, key);
      if (k < 0) return false;
      if (k == 0) break;
      auto idx = table.find(key);
      // Only known keys have a bit, so an unknown key may repeat. The check precedes the value:
      // {"uri":"a","uri":5} reports the duplicate, not the wrong type.
      if (idx && ((seen >> *idx) & 1)) return r.fail_duplicate_field(key);
      r.push_last_key();
      if (!r.object_colon()) return false;
      if (idx) {
        if (!table.fields[*idx].read(r, out)) return false;
        seen |= uint64_t{1} << *idx;
      } else if (!r.skip_value()) {
        return false;
      }
      r.pop();
    }
    r.advance();  // "}"
    for (size_t i = 0; i < N; ++i) {
      // An optional or defaulted key may be missing from an object. The last key has been popped
      // by now, so the path points at the record itself.
      if (table.fields[i].presence == Presence::required && !((seen >> i) & 1)) {
        return r.fail_missing_field(table.fields[i].key);
      }
    }
    r.leave();
    return true;
  }
  if (c == '[') {
    if (!r.enter()) return false;
    r.advance();
    bool first = true;
    for (size_t i = 0; i < N; ++i) {
      int e = r.next_element(first);
      if (e < 0) return false;
      if (e == 0) {
        // An early "]" is fine once all remaining fields are defaulted: a blob reference may stop
        // after three elements, since only expires_at_ms is left. After one element it fails with
        // length 1, the position of byte_size.
        if (auto needed = table.first_needed(i)) {
          r.advance();  // "]"
          return r.fail_invalid_length(*needed, json::struct_length_expected(table.name, N));
        }
        break;
      }
      r.push_index(i);
      if (!table.fields[i].read(r, out)) return false;
      r.pop();
    }
    // Either way out of the loop leaves the "]" to be consumed here, and nothing above looks for
    // an element past the Nth.
    if (!r.end_array()) return false;
    r.leave();
    return true;
  }
  return r.fail_invalid_type(json::struct_expected(table.name));
}

// Counterpart of read_direct() for a value already parsed, with the same tables and presence
// rules. It starts from a new record, so nothing stale can remain in a missing field, and a
// failure returns the error without the partly filled record.
template <class T, size_t N>
Result<T> read_buffered(const JsonContent& c, const RecordTable<T, N>& table) {
  T out{};
  if (c.kind == JsonContent::Kind::object) {
    uint64_t seen = 0;
    for (const auto& [key, value] : c.members) {  // NOLINT
      auto idx = table.find(key);
      if (!idx) continue;
      if ((seen >> *idx) & 1) return Error("duplicate field `" + key + "`");
      if (std::string err = table.fields[*idx].from(value, out); !err.empty()) return Error(err);
      seen |= uint64_t{1} << *idx;
    }
    for (size_t i = 0; i < N; ++i) {
      if (table.fields[i].presence == Presence::required && !((seen >> i) & 1)) {
        return Error("missing field `" + std::string(table.fields[i].key) + "`");
      }
    }
    return out;
  }
  if (c.kind == JsonContent::Kind::array) {
    for (size_t i = 0; i < N; ++i) {
      if (i >= c.items.size()) {
        if (auto needed = table.first_needed(i)) {
          return Error("invalid length " + std::to_string(*needed) + ", expected " +
                       json::struct_length_expected(table.name, N));
        }
        break;
      }
      if (std::string err = table.fields[i].from(c.items[i], out); !err.empty()) return Error(err);
    }
    // Checked after the fields are converted, so a bad element is reported ahead of the extra
    // length. Six items for a chunk reference give "invalid length 6, expected 5 elements in
    // sequence".
    if (c.items.size() > N) {
      return Error("invalid length " + std::to_string(c.items.size()) + ", expected " +
                   std::to_string(N) + " elements in sequence");
    }
    return out;
  }
  return Error(invalid_type(c, json::struct_expected(table.name)));
}

// kOptional and kTrailing differ only in the array form. An object may omit either, but an array
// has to hold a place for a kOptional field, with null for none.
constexpr Presence kRequired = Presence::required;
constexpr Presence kOptional = Presence::optional;
constexpr Presence kTrailing = Presence::defaulted;

using C = TensorChunkRef;
const RecordTable<C, 5> kChunkTable{
    "TensorChunkRef",
    {make<C, &C::chunk_index, U32>("chunk_index", kRequired),
     make<C, &C::total_chunks, U32>("total_chunks", kRequired),
     make<C, &C::byte_size, U64>("byte_size", kRequired),
     make<C, &C::checksum_blake3, Nullable<Text>>("checksum_blake3", kOptional),
     make<C, &C::data, Text>("data", kRequired)}};

using B = TensorBlobRef;
const RecordTable<B, 4> kBlobTable{
    "TensorBlobRef",
    {make<B, &B::uri, Text>("uri", kRequired), make<B, &B::byte_size, U64>("byte_size", kRequired),
     make<B, &B::checksum_blake3, Nullable<Text>>("checksum_blake3", kOptional),
     make<B, &B::expires_at_ms, Nullable<U128>>("expires_at_ms", kTrailing)}};

using A = ForwardPassActivation;
// target_peer_pool is defaulted but sits before required fields, so an array still has to give it,
// as null if need be. Only the last three can be dropped, which allows 8 to 11 elements.
const RecordTable<A, 11> kActivationTable{
    "ForwardPassActivation",
    {make<A, &A::request_id, Text>("request_id", kRequired),
     make<A, &A::step_id, Text>("step_id", kRequired),
     make<A, &A::source_peer_id, Text>("source_peer_id", kRequired),
     make<A, &A::target_peer_id, Nullable<Text>>("target_peer_id", kOptional),
     make<A, &A::target_peer_pool, Pool>("target_peer_pool", kTrailing),
     make<A, &A::tensor_name, Text>("tensor_name", kRequired),
     make<A, &A::shape, Shape>("shape", kRequired),
     make<A, &A::format, Dtype>("format", kRequired),
     make<A, &A::chunk, Nullable<Chunk>>("chunk", kTrailing),
     make<A, &A::blob_ref, Nullable<Blob>>("blob_ref", kTrailing),
     make<A, &A::created_at_ms, Nullable<U128>>("created_at_ms", kTrailing)}};

using G = BackwardPassGradient;
// An array needs the nine elements up to format and may have three more. There is no
// target_peer_pool here, so in an object that key is skipped as unknown.
const RecordTable<G, 12> kGradientTable{
    "BackwardPassGradient",
    {make<G, &G::request_id, Text>("request_id", kRequired),
     make<G, &G::step_id, Text>("step_id", kRequired),
     make<G, &G::microbatch_id, Text>("microbatch_id", kRequired),
     make<G, &G::source_peer_id, Text>("source_peer_id", kRequired),
     make<G, &G::target_peer_id, Nullable<Text>>("target_peer_id", kOptional),
     make<G, &G::layer_path, Text>("layer_path", kRequired),
     make<G, &G::tensor_name, Text>("tensor_name", kRequired),
     make<G, &G::shape, Shape>("shape", kRequired),
     make<G, &G::format, Dtype>("format", kRequired),
     make<G, &G::chunk, Nullable<Chunk>>("chunk", kTrailing),
     make<G, &G::blob_ref, Nullable<Blob>>("blob_ref", kTrailing),
     make<G, &G::created_at_ms, Nullable<U128>>("created_at_ms", kTrailing)}};

std::string_view bytes_as_text(std::span<const uint8_t> key) {
  return {reinterpret_cast<const char*>(key.data()), key.size()};
}

std::string unknown_dtype(std::string_view name) {
  std::string m = "unknown variant `";
  m += name;
  m += "`, expected one of `fp16`, `fp32`, `bf16`, `quantized`";
  return m;
}

}  // namespace

std::string_view tensor_dtype_name(TensorDtype d) { return kDtypeNames[static_cast<size_t>(d)]; }

std::optional<size_t> forward_activation_field_id(std::string_view key) {
  return kActivationTable.find(key);
}
std::optional<size_t> forward_activation_field_id_bytes(std::span<const uint8_t> key) {
  return kActivationTable.find(bytes_as_text(key));
}
std::optional<size_t> backward_gradient_field_id(std::string_view key) { return kGradientTable.find(key); }
std::optional<size_t> backward_gradient_field_id_bytes(std::span<const uint8_t> key) {
  return kGradientTable.find(bytes_as_text(key));
}
// The number for an unknown key is the table's size, 5 here and 4 below, so it has to change when
// a field is added.
size_t tensor_chunk_ref_field_id_json(std::string_view key) { return kChunkTable.find(key).value_or(5); }
size_t tensor_blob_ref_field_id_json(std::string_view key) { return kBlobTable.find(key).value_or(4); }

Result<TensorDtype> tensor_dtype_variant_from_str(std::string_view name) {
  for (size_t i = 0; i < kDtypeNames.size(); ++i) {
    if (kDtypeNames[i] == name) return static_cast<TensorDtype>(i);
  }
  return Error(unknown_dtype(name));
}

void write_tensor_dtype_entry(std::string& out, bool first, std::string_view key, TensorDtype d) {
  if (!first) out += ',';
  json::append_string(out, key);
  out += ':';
  json::append_string(out, tensor_dtype_name(d));
}

bool read_tensor_dtype_json(JsonReader& r, TensorDtype& out) {
  int c = r.peek();
  if (c == -1) return r.fail_eof_value();
  if (c != '"') return r.fail_invalid_type("variant identifier");
  return read_tensor_dtype(r, out);
}

bool read_tensor_dtype(JsonReader& r, TensorDtype& out) {
  size_t index = 0;
  if (!r.read_unit_variant(kDtypeNames, index)) return false;
  out = static_cast<TensorDtype>(index);
  return true;
}

bool read_tensor_chunk_ref_json(JsonReader& r, TensorChunkRef& out) { return read_direct(r, out, kChunkTable); }
bool read_tensor_blob_ref_json(JsonReader& r, TensorBlobRef& out) { return read_direct(r, out, kBlobTable); }

bool read_optional_tensor_chunk_ref_json(JsonReader& r, std::optional<TensorChunkRef>& out) {
  return Nullable<Chunk>::read(r, out);
}
bool read_optional_tensor_blob_ref_json(JsonReader& r, std::optional<TensorBlobRef>& out) {
  return Nullable<Blob>::read(r, out);
}

bool read_forward_pass_activation_json(JsonReader& r, ForwardPassActivation& out) {
  return read_direct(r, out, kActivationTable);
}
bool read_forward_pass_activation_http(JsonReader& r, ForwardPassActivation& out) {
  return read_direct(r, out, kActivationTable);
}
bool read_forward_pass_activation_body(JsonReader& r, ForwardPassActivation& out) {
  return read_direct(r, out, kActivationTable);
}
bool read_backward_pass_gradient_json(JsonReader& r, BackwardPassGradient& out) {
  return read_direct(r, out, kGradientTable);
}

// Accepts "fp32", {"fp32": null} and {"fp32": {}}. The name is checked before the value, so
// {"fp64": 1} is reported as an unknown variant and {"fp32": 1} as a wrong type.
Result<TensorDtype> read_tensor_dtype_buffered(const JsonContent& c) {
  if (c.kind == JsonContent::Kind::string) return tensor_dtype_variant_from_str(c.text);
  if (c.kind != JsonContent::Kind::object) return Error(invalid_type(c, "string or map"));
  if (c.members.size() != 1) return Error("invalid value: map, expected map with a single key");
  const auto& [name, value] = c.members.front();  // NOLINT
  auto d = tensor_dtype_variant_from_str(name);
  if (!d.ok()) return d;
  const bool unit = value.kind == JsonContent::Kind::null ||
                    (value.kind == JsonContent::Kind::object && value.members.empty());
  if (!unit) return Error(invalid_type(value, "unit variant"));
  return d;
}

Result<TensorChunkRef> read_tensor_chunk_ref_buffered(const JsonContent& c) {
  return read_buffered(c, kChunkTable);
}
Result<TensorBlobRef> read_tensor_blob_ref_buffered(const JsonContent& c) {
  return read_buffered(c, kBlobTable);
}

// null gives none, while [] gives a pool that is present but empty; a caller can tell the two
// apart.
Result<std::optional<std::vector<std::string>>> read_target_peer_pool_buffered(const JsonContent& c) {
  std::optional<std::vector<std::string>> pool;
  if (std::string err = Pool::from(c, pool); !err.empty()) return Error(err);
  return pool;
}

// An empty array is accepted as an empty shape, but null is an error, since Shape isn't wrapped in
// Nullable. [2, -1] fails on its second element.
Result<std::vector<uint64_t>> read_shape_buffered(const JsonContent& c) {
  std::vector<uint64_t> shape;
  if (std::string err = Shape::from(c, shape); !err.empty()) return Error(err);
  return shape;
}

Result<ForwardPassActivation> read_forward_pass_activation_buffered(const JsonContent& c) {
  return read_buffered(c, kActivationTable);
}
Result<BackwardPassGradient> read_backward_pass_gradient_buffered(const JsonContent& c) {
  return read_buffered(c, kGradientTable);
}

void serialize_json(const TensorChunkRef& v, std::string& out) { json::append_json_compact(out, v); }
void serialize_json(const TensorBlobRef& v, std::string& out) { json::append_json_compact(out, v); }
void serialize_json(const ForwardPassActivation& v, std::string& out) { json::append_json_compact(out, v); }
void serialize_json(const BackwardPassGradient& v, std::string& out) { json::append_json_compact(out, v); }

}  // namespace kovra::network
