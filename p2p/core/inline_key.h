#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <string_view>

#include "core/sha256.h"
#include "p2p/core/bytes.h"

namespace kovra::p2p {

// A short byte string (a peer id, an address key) held in place, so a
// table of them is one block rather than one per key. Strings of up to N
// bytes are kept whole, which covers every peer id (an inline key is at
// most 42 bytes, so the multihash at most 44) and address key; a longer
// one, which nothing here makes, is kept as its SHA-256 digest (its first
// N bytes), so distinct strings still do not meet.
template <std::size_t N>
class InlineKey {
  static_assert(N >= 16 && N < 255);

 public:
  explicit InlineKey(ByteView bytes) {
    if (bytes.size() <= N) {
      std::copy(bytes.begin(), bytes.end(), bytes_.begin());
      size_ = static_cast<std::uint8_t>(bytes.size());
    } else {
      const auto digest = sha256(bytes);
      std::copy_n(digest.begin(), std::min(N, digest.size()), bytes_.begin());
      size_ = kDigest;
    }
  }

  bool operator==(const InlineKey&) const = default;

  std::size_t hash() const {
    const std::size_t n = size_ == kDigest ? N : size_;
    return std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(bytes_.data()), n)) ^ size_;
  }

 private:
  static constexpr std::uint8_t kDigest = 0xff;

  std::array<std::uint8_t, N> bytes_{};
  std::uint8_t size_ = 0;
};

}  // namespace kovra::p2p

template <std::size_t N>
struct std::hash<kovra::p2p::InlineKey<N>> {
  std::size_t operator()(const kovra::p2p::InlineKey<N>& k) const noexcept { return k.hash(); }
};
