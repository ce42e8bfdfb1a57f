/*
 * Packs a tensor frame into bytes and unpacks it again: a fixed header, then the name, the
 * dimensions and the payload, back to back. For transport inside JSON, `tensor_wire_chunk` encodes
 * a frame and turns the bytes into prefixed hex text, and `decode_tensor_wire_chunk_text` undoes
 * those steps in reverse order. Sizes are checked before they are narrowed on the way out and
 * before they are used as offsets on the way in.
 */
#include "network/tensor_wire.h"

#include "core/utf8.h"

#include <cstring>
#include <limits>

#include "core/hex.h"

namespace kovra::network {
namespace {

constexpr uint8_t kMagic[4] = {'K', 'F', 'B', '1'};

// Shifting instead of copying memory fixes the byte order whatever the host uses: 0x01020304 is
// stored as 04 03 02 01.
void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v >> 16));
  out.push_back(static_cast<uint8_t>(v >> 24));
}

// The caller must guarantee four readable bytes; alignment does not matter. Each byte is widened
// before its shift, since a value of 0x80 or more shifted by 24 would not fit a signed int.
uint32_t get_u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Well-formed UTF-8 as Unicode defines it: no overlong forms, no surrogates,
// nothing above U+10FFFF.
bool fits_u32(size_t n) { return n <= std::numeric_limits<uint32_t>::max(); }

}  // namespace

bool tensor_wire_fits(size_t name_len, size_t ndims, size_t payload_len) {
  return fits_u32(name_len) && fits_u32(ndims) && fits_u32(payload_len);
}

Result<std::vector<uint8_t>> encode_tensor_wire(const TensorWireFrame& frame) {
  // Must precede the casts below, which would turn a length of 2^32 into 0.
  if (!tensor_wire_fits(frame.name.size(), frame.shape.size(), frame.payload.size())) {
    return Error("tensor wire field too large");
  }
  std::vector<uint8_t> out;
  out.reserve(kTensorWireHeaderSize + frame.name.size() + 4 * frame.shape.size() +
              frame.payload.size());
  out.insert(out.end(), kMagic, kMagic + 4);
  out.push_back(frame.dtype);
  put_u32(out, static_cast<uint32_t>(frame.name.size()));
  put_u32(out, static_cast<uint32_t>(frame.shape.size()));
  put_u32(out, static_cast<uint32_t>(frame.payload.size()));
  out.insert(out.end(), frame.name.begin(), frame.name.end());
  for (uint32_t d : frame.shape) put_u32(out, d);
  out.insert(out.end(), frame.payload.begin(), frame.payload.end());
  return out;
}

Result<TensorWireFrame> decode_tensor_wire(std::span<const uint8_t> in) {
  // The size test comes first so that the magic is not compared beyond a short input.
  if (in.size() < kTensorWireHeaderSize || std::memcmp(in.data(), kMagic, 4) != 0) {
    return Error(std::string(kTensorWireBadHeader));
  }
  const uint8_t* p = in.data();
  const uint64_t name_len = get_u32(p + 5);
  const uint64_t ndims = get_u32(p + 9);
  const uint64_t payload_len = get_u32(p + 13);
  // The sum is at most 17 + 6 * (2^32 - 1), so it cannot wrap in 64 bits.
  const uint64_t needed = kTensorWireHeaderSize + name_len + 4 * ndims + payload_len;
  if (in.size() < needed) return Error(std::string(kTensorWireTruncated));

  const uint8_t* name = p + kTensorWireHeaderSize;
  if (!is_valid_utf8(std::string_view(reinterpret_cast<const char*>(name), name_len))) return Error(std::string(kTensorWireBadName));
  TensorWireFrame frame;
  frame.dtype = p[4];
  frame.name.assign(reinterpret_cast<const char*>(name), name_len);
  const uint8_t* dims = name + name_len;
  // `ndims` is already bounded by the input size here, four input bytes for each dimension.
  frame.shape.reserve(ndims);
  for (uint64_t i = 0; i < ndims; ++i) frame.shape.push_back(get_u32(dims + 4 * i));
  const uint8_t* payload = dims + 4 * ndims;
  frame.payload.assign(payload, payload + payload_len);
  return frame;
}

std::string tensor_wire_chunk_text(std::span<const uint8_t> frame_bytes) {
  std::string text(kTensorWireChunkPrefix);
  text += hex_encode(frame_bytes);
  return text;
}

Result<TensorChunkRef> tensor_wire_chunk(const TensorWireFrame& frame) {
  auto bytes = encode_tensor_wire(frame);
  if (!bytes.ok()) return bytes.error();
  TensorChunkRef chunk;
  chunk.chunk_index = 0;
  chunk.total_chunks = 1;
  // Counts frame bytes: a 28-byte frame says 28 although its text has 6 + 2 * 28 = 62 characters.
  chunk.byte_size = bytes->size();
  chunk.data = tensor_wire_chunk_text(bytes.value());
  return chunk;
}

Result<TensorWireFrame> decode_tensor_wire_chunk_text(std::string_view data) {
  if (!data.starts_with(kTensorWireChunkPrefix)) return Error("chunk data is not a tensor wire frame");
  auto bytes = hex_decode(data.substr(kTensorWireChunkPrefix.size()));
  if (!bytes.ok()) return bytes.error();
  return decode_tensor_wire(bytes.value());
}

}  // namespace kovra::network
