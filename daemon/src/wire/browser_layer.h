/*
 * Defines the JSON records that carry a browser's registration, the work handed to it and the
 * result it sends back, with one schema function beside each struct. A registration is answered
 * with a session_id, and both work items and results have a session_id member as well. A result
 * also repeats the identifiers, tensor name, dtype, shape and nonce members of a work item. The
 * json reader and writer find a schema through its json::Tag overload, so a member that is not
 * listed there is neither read nor written.
 */
#pragma once

// Records of the browser-hosted layer routes.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/int128.h"
#include "codec/json/record.h"
#include "wire/caller_texts.h"

namespace kovra::wire {

struct BrowserLayerProfile {
  // The default serves records built in code only. A body that leaves this key out is refused with
  // a missing field error rather than read as false.
  bool supports_webgpu = false;
  // The optional members may be absent or null in an object, and both leave them empty.
  std::optional<std::string> webgpu_vendor;
  std::optional<std::uint32_t> max_buffer_size_mb;
  std::optional<std::uint32_t> max_storage_buffers_per_stage;
  std::optional<std::string> user_agent;
  bool operator==(const BrowserLayerProfile&) const = default;
};

constexpr auto json_schema(json::Tag<BrowserLayerProfile>) {
  using R = BrowserLayerProfile;
  using json::field;
  // The order of the fields is part of the format, because a record may also arrive as an array
  // filled by position. There [true, null, null, null, null] is accepted, while [true, null]
  // fails, since all five places must be present.
  return json::record<R>("BrowserLayerProfile", field("supports_webgpu", &R::supports_webgpu),
                         field("webgpu_vendor", &R::webgpu_vendor),
                         field("max_buffer_size_mb", &R::max_buffer_size_mb),
                         field("max_storage_buffers_per_stage", &R::max_storage_buffers_per_stage),
                         field("user_agent", &R::user_agent));
}

// Body of POST "/browser-layer/register".
struct BrowserLayerRegisterRequest {
  std::optional<std::string> model_id;
  std::uint32_t layer_start = 0;
  std::uint32_t layer_end = 0;
  BrowserLayerProfile profile;
  bool operator==(const BrowserLayerRegisterRequest&) const = default;
};

constexpr auto json_schema(json::Tag<BrowserLayerRegisterRequest>) {
  using R = BrowserLayerRegisterRequest;
  using json::field;
  // In the array form model_id still takes the first place, so a caller without one sends null
  // there, as in [null, 0, 3, profile].
  return json::record<R>("BrowserLayerRegisterRequest", field("model_id", &R::model_id),
                         field("layer_start", &R::layer_start),
                         field("layer_end", &R::layer_end), field("profile", &R::profile));
}

// Body of POST "/browser-layer/submit"; session_id comes first here.
struct BrowserLayerResultSubmit {
  std::string session_id;
  std::string work_id;
  std::string request_id;
  std::string step_id;
  std::string source_peer_id;
  std::string tensor_name;
  // One byte wide: 255 is read, 256 is refused by the reader.
  std::uint8_t dtype = 0;
  std::vector<std::uint32_t> shape;
  std::string nonce_hex;
  std::string obfuscated_tensor_hex;
  bool operator==(const BrowserLayerResultSubmit&) const = default;
};

constexpr auto json_schema(json::Tag<BrowserLayerResultSubmit>) {
  using R = BrowserLayerResultSubmit;
  using json::field;
  // The tensor text replaces the default caller bound with 2,097,152 bytes, which at two hex
  // digits per byte is a tensor of 1 MiB. The other texts name no bound and keep the default.
  return json::record<R>(
      "BrowserLayerResultSubmit", field("session_id", &R::session_id),
      field("work_id", &R::work_id), field("request_id", &R::request_id),
      field("step_id", &R::step_id), field("source_peer_id", &R::source_peer_id),
      field("tensor_name", &R::tensor_name), field("dtype", &R::dtype), field("shape", &R::shape),
      field("nonce_hex", &R::nonce_hex),
      field<json::Text<kMaxTensorHexFieldBytes>>("obfuscated_tensor_hex", &R::obfuscated_tensor_hex));
}

// Answer of POST "/browser-layer/register" (a dynamic value).
struct BrowserLayerRegisterResponse {
  bool ok = true;
  std::string session_id;
  std::string model_id;
  std::uint32_t layer_start = 0;
  std::uint32_t layer_end = 0;
  u128 expires_at_ms = 0;
  std::string obfuscation_key_hex;
  bool operator==(const BrowserLayerRegisterResponse&) const = default;
};

constexpr auto json_schema(json::Tag<BrowserLayerRegisterResponse>) {
  using R = BrowserLayerRegisterResponse;
  using json::field;
  // This answer goes out through a dynamic value, which sorts its keys, so the order here does not
  // show in the text: expires_at_ms is written first and session_id last.
  return json::record<R>("BrowserLayerRegisterResponse", field("ok", &R::ok),
                         field("session_id", &R::session_id), field("model_id", &R::model_id),
                         field("layer_start", &R::layer_start),
                         field("layer_end", &R::layer_end),
                         field("expires_at_ms", &R::expires_at_ms),
                         field("obfuscation_key_hex", &R::obfuscation_key_hex));
}

// Answer of GET "/browser-layer/work" (a dynamic value).
struct BrowserLayerWorkItem {
  // Here work_id comes before session_id, the reverse of BrowserLayerResultSubmit. Both are
  // strings, so positional initialisation in the wrong order would still compile.
  std::string work_id;
  std::string session_id;
  std::string request_id;
  std::string step_id;
  std::string source_peer_id;
  std::string tensor_name;
  std::uint8_t dtype = 0;
  std::vector<std::uint32_t> shape;
  std::string nonce_hex;
  std::string obfuscated_tensor_hex;
  u128 created_at_ms = 0;
  bool operator==(const BrowserLayerWorkItem&) const = default;
};

constexpr auto json_schema(json::Tag<BrowserLayerWorkItem>) {
  using R = BrowserLayerWorkItem;
  using json::field;
  // The tensor text has no bound of its own, unlike in the submitted result, because this record
  // is an answer and not a text that a caller sends.
  return json::record<R>(
      "BrowserLayerWorkItem", field("work_id", &R::work_id), field("session_id", &R::session_id),
      field("request_id", &R::request_id), field("step_id", &R::step_id),
      field("source_peer_id", &R::source_peer_id), field("tensor_name", &R::tensor_name),
      field("dtype", &R::dtype), field("shape", &R::shape), field("nonce_hex", &R::nonce_hex),
      field("obfuscated_tensor_hex", &R::obfuscated_tensor_hex),
      field("created_at_ms", &R::created_at_ms));
}

}  // namespace kovra::wire
