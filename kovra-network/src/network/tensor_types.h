#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/int128.h"

namespace kovra::network {

// Element type of a tensor; the index is the declaration position.
enum class TensorDtype : uint8_t { Fp16 = 0, Fp32 = 1, Bf16 = 2, Quantized = 3 };

// "fp16", "fp32", "bf16", "quantized".
std::string_view tensor_dtype_name(TensorDtype d);

// Tensor data carried inline as text. No field is checked against another.
struct TensorChunkRef {
  uint32_t chunk_index = 0;
  uint32_t total_chunks = 0;
  uint64_t byte_size = 0;
  std::optional<std::string> checksum_blake3;  // carried, never computed or checked
  std::string data;

  bool operator==(const TensorChunkRef&) const = default;
};

// A reference to tensor data held elsewhere.
struct TensorBlobRef {
  std::string uri;
  uint64_t byte_size = 0;
  std::optional<std::string> checksum_blake3;
  std::optional<u128> expires_at_ms;

  bool operator==(const TensorBlobRef&) const = default;
};

// One tensor of the forward pass moving between layer hosts.
struct ForwardPassActivation {
  std::string request_id;
  std::string step_id;
  std::string source_peer_id;
  std::optional<std::string> target_peer_id;
  std::optional<std::vector<std::string>> target_peer_pool;
  std::string tensor_name;
  std::vector<uint64_t> shape;
  TensorDtype format = TensorDtype::Fp16;
  std::optional<TensorChunkRef> chunk;
  std::optional<TensorBlobRef> blob_ref;
  std::optional<u128> created_at_ms;

  bool operator==(const ForwardPassActivation&) const = default;
};

// One gradient of a backward pass; only ever received and logged.
struct BackwardPassGradient {
  std::string request_id;
  std::string step_id;
  std::string microbatch_id;
  std::string source_peer_id;
  std::optional<std::string> target_peer_id;
  std::string layer_path;
  std::string tensor_name;
  std::vector<uint64_t> shape;
  TensorDtype format = TensorDtype::Fp16;
  std::optional<TensorChunkRef> chunk;
  std::optional<TensorBlobRef> blob_ref;
  std::optional<u128> created_at_ms;

  bool operator==(const BackwardPassGradient&) const = default;
};

// The gossip message of the training path: exactly one of the two passes.
// Tag texts "forward_pass" and "backward_pass", in that order.
struct TrainingGossipPacket {
  std::variant<ForwardPassActivation, BackwardPassGradient> pass;

  bool is_forward() const { return pass.index() == 0; }
  bool operator==(const TrainingGossipPacket&) const = default;
};

}  // namespace kovra::network
