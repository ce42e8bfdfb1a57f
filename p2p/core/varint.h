#pragma once

#include <cstddef>
#include <cstdint>

#include "p2p/core/bytes.h"

namespace kovra::p2p {

// Unsigned varints as multiformats defines them: little-endian groups of
// seven bits, at most nine bytes, minimally encoded.

// Appends the varint of value to out.
void append_uvarint(Bytes& out, std::uint64_t value);

// Number of bytes append_uvarint would write for value.
std::size_t uvarint_size(std::uint64_t value);

enum class VarintStatus { kOk, kIncomplete, kInvalid };

struct VarintRead {
  VarintStatus status = VarintStatus::kIncomplete;
  std::uint64_t value = 0;
  std::size_t length = 0;  // bytes consumed when status is kOk
};

// Reads one varint from the front of in. kIncomplete when in ends inside
// the varint; kInvalid for a value over 63 bits, more than max_bytes bytes
// or a non-minimal encoding.
VarintRead read_uvarint(ByteView in, std::size_t max_bytes = 9);

}  // namespace kovra::p2p
