#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>

#include "p2p/core/bytes.h"
#include "p2p/core/peer_id.h"

namespace kovra::p2p::kad {

// The XOR of two points of the key space, compared as a 256-bit
// big-endian number.
struct Distance {
  std::array<std::uint8_t, 32> bits{};

  // Index of the bucket a peer at this distance falls in: 255 minus the
  // number of leading zero bits; nullopt for distance zero.
  std::optional<std::size_t> bucket_index() const;

  auto operator<=>(const Distance&) const = default;
};

// A point of the key space: the SHA-256 of a record key or of a peer id's
// multihash bytes, so that ids and keys are spread evenly.
class Key {
 public:
  static Key from_bytes(ByteView raw);
  static Key from_peer(const PeerId& peer) { return from_bytes(peer.bytes()); }
  // A point given directly by its 32 bytes (no hashing).
  static Key from_hash(const std::array<std::uint8_t, 32>& hash);

  const std::array<std::uint8_t, 32>& hash() const { return hash_; }
  Distance distance(const Key& other) const;

  auto operator<=>(const Key&) const = default;

 private:
  std::array<std::uint8_t, 32> hash_{};
};

}  // namespace kovra::p2p::kad
