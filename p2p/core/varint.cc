#include "p2p/core/varint.h"

namespace kovra::p2p {

void append_uvarint(Bytes& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

std::size_t uvarint_size(std::uint64_t value) {
  std::size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

VarintRead read_uvarint(ByteView in, std::size_t max_bytes) {
  VarintRead r;
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (i >= max_bytes || i >= 9) {
      r.status = VarintStatus::kInvalid;
      return r;
    }
    const std::uint8_t b = in[i];
    value |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) {
      // A last group of zero after the first byte means a longer encoding
      // than needed; peers must not be able to alias one value.
      if (b == 0 && i > 0) {
        r.status = VarintStatus::kInvalid;
        return r;
      }
      r.status = VarintStatus::kOk;
      r.value = value;
      r.length = i + 1;
      return r;
    }
  }
  if (in.size() >= max_bytes || in.size() >= 9) r.status = VarintStatus::kInvalid;
  return r;
}

}  // namespace kovra::p2p
