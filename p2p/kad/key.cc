/*
 * Maps raw bytes to points by SHA-256 and turns the XOR of two points into a bucket number.
 */
#include "p2p/kad/key.h"

#include <bit>

#include "core/sha256.h"

namespace kovra::p2p::kad {

std::optional<std::size_t> Distance::bucket_index() const {
  for (std::size_t i = 0; i < bits.size(); ++i) {
    if (bits[i] != 0) {
      // Byte 0 is the most significant. With bits[0] = 0 and bits[1] = 0x10, zeros is 8 + 3 = 11,
      // giving bucket 244.
      const std::size_t zeros = i * 8 + static_cast<std::size_t>(std::countl_zero(bits[i]));
      return 255 - zeros;
    }
  }
  return std::nullopt;
}

Key Key::from_bytes(ByteView raw) {
  Key k;
  const auto digest = kovra::sha256(raw);
  std::copy(digest.begin(), digest.end(), k.hash_.begin());
  return k;
}

Key Key::from_hash(const std::array<std::uint8_t, 32>& hash) {
  Key k;
  k.hash_ = hash;
  return k;
}

Distance Key::distance(const Key& other) const {
  Distance d;
  for (std::size_t i = 0; i < d.bits.size(); ++i) d.bits[i] = hash_[i] ^ other.hash_[i];
  return d;
}

}  // namespace kovra::p2p::kad
