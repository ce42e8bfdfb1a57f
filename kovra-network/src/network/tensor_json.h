#pragma once

// JSON of the tensor records: compact writers, the direct readers (HTTP
// bodies and gossip payloads, read straight from the text) and the buffered
// readers (from a JsonContent kept aside until a packet's tag was known).
// Both kinds of reader accept the same values; they differ only in some
// error texts and positions.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "network/json_content.h"
#include "network/tensor_types.h"
#include "codec/json/record.h"

namespace kovra::network {

// ---- key matchers: exact, case-sensitive, on the unescaped key ---------

// Field number 0..10 of ForwardPassActivation, none for another key.
std::optional<size_t> forward_activation_field_id(std::string_view key);
std::optional<size_t> forward_activation_field_id_bytes(std::span<const uint8_t> key);
// Field number 0..11 of BackwardPassGradient, none for another key.
std::optional<size_t> backward_gradient_field_id(std::string_view key);
std::optional<size_t> backward_gradient_field_id_bytes(std::span<const uint8_t> key);
// Field number of TensorChunkRef (0..4), 5 for any other key.
size_t tensor_chunk_ref_field_id_json(std::string_view key);
// Field number of TensorBlobRef (0..3), 4 for any other key.
size_t tensor_blob_ref_field_id_json(std::string_view key);

// ---- element type -------------------------------------------------------

// "fp16" 0, "fp32" 1, "bf16" 2, "quantized" 3; another name fails with
// "unknown variant `{}`, expected one of `fp16`, `fp32`, `bf16`, `quantized`".
Result<TensorDtype> tensor_dtype_variant_from_str(std::string_view name);

// Inside a compact object being written: "," unless first, the key, ":"
// and the element type's name as a JSON string.
void write_tensor_dtype_entry(std::string& out, bool first, std::string_view key, TensorDtype d);

// ---- direct readers -----------------------------------------------------
// Each reads one value at the reader's position and returns false with
// r.error() set on failure (the reader is then spent). A reader made with
// path tracking (HTTP bodies) reports the member path of the failure.

// A JSON string naming the type (the only form this reader takes).
bool read_tensor_dtype_json(json::JsonReader& r, TensorDtype& out);
// A JSON string naming the type, or {"name": null}.
bool read_tensor_dtype(json::JsonReader& r, TensorDtype& out);
bool read_tensor_chunk_ref_json(json::JsonReader& r, TensorChunkRef& out);
bool read_tensor_blob_ref_json(json::JsonReader& r, TensorBlobRef& out);
// null gives none; anything else goes to the record reader.
bool read_optional_tensor_chunk_ref_json(json::JsonReader& r, std::optional<TensorChunkRef>& out);
bool read_optional_tensor_blob_ref_json(json::JsonReader& r, std::optional<TensorBlobRef>& out);

bool read_forward_pass_activation_json(json::JsonReader& r, ForwardPassActivation& out);
// The same reader, for the `packet` member of a pipeline-forward body; the
// body reader's path names the member that failed.
bool read_forward_pass_activation_http(json::JsonReader& r, ForwardPassActivation& out);
bool read_forward_pass_activation_body(json::JsonReader& r, ForwardPassActivation& out);
bool read_backward_pass_gradient_json(json::JsonReader& r, BackwardPassGradient& out);

// ---- buffered readers: the error is one text, without a position --------

Result<TensorDtype> read_tensor_dtype_buffered(const JsonContent& c);
Result<TensorChunkRef> read_tensor_chunk_ref_buffered(const JsonContent& c);
Result<TensorBlobRef> read_tensor_blob_ref_buffered(const JsonContent& c);
Result<std::optional<std::vector<std::string>>> read_target_peer_pool_buffered(const JsonContent& c);
Result<std::vector<uint64_t>> read_shape_buffered(const JsonContent& c);
Result<ForwardPassActivation> read_forward_pass_activation_buffered(const JsonContent& c);
Result<BackwardPassGradient> read_backward_pass_gradient_buffered(const JsonContent& c);

// ---- compact writers: append to `out`; every field written, none as null -

void serialize_json(const TensorChunkRef& v, std::string& out);
void serialize_json(const TensorBlobRef& v, std::string& out);
void serialize_json(const ForwardPassActivation& v, std::string& out);
void serialize_json(const BackwardPassGradient& v, std::string& out);

// ---- record descriptions (writers and dynamic values) ----------------------

constexpr auto json_schema(json::Tag<TensorChunkRef>) {
  using json::field;
  return json::record<TensorChunkRef>(
      "TensorChunkRef", field("chunk_index", &TensorChunkRef::chunk_index),
      field("total_chunks", &TensorChunkRef::total_chunks), field("byte_size", &TensorChunkRef::byte_size),
      field("checksum_blake3", &TensorChunkRef::checksum_blake3), field("data", &TensorChunkRef::data));
}

constexpr auto json_schema(json::Tag<TensorBlobRef>) {
  using json::field;
  return json::record<TensorBlobRef>(
      "TensorBlobRef", field("uri", &TensorBlobRef::uri), field("byte_size", &TensorBlobRef::byte_size),
      field("checksum_blake3", &TensorBlobRef::checksum_blake3),
      field("expires_at_ms", &TensorBlobRef::expires_at_ms, json::Presence::defaulted));
}

constexpr auto json_schema(json::Tag<ForwardPassActivation>) {
  using json::field;
  using A = ForwardPassActivation;
  return json::record<A>(
      "ForwardPassActivation", field("request_id", &A::request_id), field("step_id", &A::step_id),
      field("source_peer_id", &A::source_peer_id), field("target_peer_id", &A::target_peer_id),
      field("target_peer_pool", &A::target_peer_pool, json::Presence::defaulted),
      field("tensor_name", &A::tensor_name), field("shape", &A::shape), field("format", &A::format),
      field("chunk", &A::chunk, json::Presence::defaulted),
      field("blob_ref", &A::blob_ref, json::Presence::defaulted),
      field("created_at_ms", &A::created_at_ms, json::Presence::defaulted));
}

constexpr auto json_schema(json::Tag<BackwardPassGradient>) {
  using json::field;
  using G = BackwardPassGradient;
  return json::record<G>(
      "BackwardPassGradient", field("request_id", &G::request_id), field("step_id", &G::step_id),
      field("microbatch_id", &G::microbatch_id), field("source_peer_id", &G::source_peer_id),
      field("target_peer_id", &G::target_peer_id), field("layer_path", &G::layer_path),
      field("tensor_name", &G::tensor_name), field("shape", &G::shape), field("format", &G::format),
      field("chunk", &G::chunk, json::Presence::defaulted),
      field("blob_ref", &G::blob_ref, json::Presence::defaulted),
      field("created_at_ms", &G::created_at_ms, json::Presence::defaulted));
}

}  // namespace kovra::network

namespace kovra::json {

// The tensor records read with the readers above (whose array-length
// errors name the position of the missing field) and write through their
// descriptions. Other records that hold them (a pipeline-forward body)
// reach the readers through these codecs.
template <>
struct Codec<network::TensorDtype> {
  static bool read(JsonReader& r, network::TensorDtype& out) { return network::read_tensor_dtype(r, out); }
  static void write(JsonWriter& w, network::TensorDtype v) { w.string(network::tensor_dtype_name(v)); }
  static Status to_value(network::TensorDtype v, JsonValue& out) {
    out = JsonValue(network::tensor_dtype_name(v));
    return {};
  }
};

template <class T, bool (*Read)(JsonReader&, T&)>
struct TensorRecordCodec {
  static bool read(JsonReader& r, T& out) { return Read(r, out); }
  static void write(JsonWriter& w, const T& v) { write_record(w, v); }
  static Status to_value(const T& v, JsonValue& out) { return record_to_value(v, out); }
};

template <>
struct Codec<network::TensorChunkRef>
    : TensorRecordCodec<network::TensorChunkRef, network::read_tensor_chunk_ref_json> {};
template <>
struct Codec<network::TensorBlobRef>
    : TensorRecordCodec<network::TensorBlobRef, network::read_tensor_blob_ref_json> {};
template <>
struct Codec<network::ForwardPassActivation>
    : TensorRecordCodec<network::ForwardPassActivation, network::read_forward_pass_activation_json> {};
template <>
struct Codec<network::BackwardPassGradient>
    : TensorRecordCodec<network::BackwardPassGradient, network::read_backward_pass_gradient_json> {};

}  // namespace kovra::json
