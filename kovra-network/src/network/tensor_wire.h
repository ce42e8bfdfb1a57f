#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "network/tensor_types.h"

namespace kovra::network {

// One named tensor in the binary frame that browser-hosted layers exchange
// with the forward pipeline. The frame gives `dtype` no meaning.
struct TensorWireFrame {
  std::string name;              // UTF-8
  std::vector<uint32_t> shape;   // outermost first; may be empty
  std::vector<uint8_t> payload;  // raw tensor bytes
  uint8_t dtype = 0;

  bool operator==(const TensorWireFrame&) const = default;
};

// Size of the fixed header: magic "KFB1", dtype, then name_len, ndims and
// payload_len as little-endian u32.
inline constexpr size_t kTensorWireHeaderSize = 17;

// Error texts of the decoder.
inline constexpr std::string_view kTensorWireBadHeader = "invalid tensor wire header";
inline constexpr std::string_view kTensorWireTruncated = "tensor wire payload truncated";
inline constexpr std::string_view kTensorWireBadName = "tensor wire invalid UTF-8 name";

// The frame's bytes. The header's 32-bit length fields cannot describe a
// name, a dimension count or a payload of 2^32 bytes or more; such a frame
// fails with "tensor wire field too large" instead of producing a header
// that contradicts the bytes after it.
Result<std::vector<uint8_t>> encode_tensor_wire(const TensorWireFrame& frame);

// Whether the header's 32-bit fields can describe these sizes.
bool tensor_wire_fits(size_t name_len, size_t ndims, size_t payload_len);

// Decodes a frame; bytes after the payload are ignored. The result owns
// copies of the input's bytes. Fails with one of the three texts above. The
// declared lengths are checked against the input before anything is
// allocated for them.
Result<TensorWireFrame> decode_tensor_wire(std::span<const uint8_t> bytes);

// The chunk data form: "wire1:" followed by the frame in lowercase hex.
inline constexpr std::string_view kTensorWireChunkPrefix = "wire1:";
std::string tensor_wire_chunk_text(std::span<const uint8_t> frame_bytes);

// The single chunk that carries a whole frame: index 0 of 1, byte_size the
// frame's length in bytes (not the text's), no checksum, data in the chunk
// data form. Fails only as encode_tensor_wire fails.
Result<TensorChunkRef> tensor_wire_chunk(const TensorWireFrame& frame);

// Reads the chunk data form back: the case-sensitive prefix, then hex pairs
// of either case, then the frame. Any failure is an error value.
Result<TensorWireFrame> decode_tensor_wire_chunk_text(std::string_view data);

}  // namespace kovra::network
