#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "p2p/gossipsub/rpc.pb.h"

namespace kovra::p2p::gossipsub {

// 16 bytes that stand for a message id or a whole message in the caches
// that remember what peers sent. The hash is keyed with a secret drawn at
// construction, so a peer cannot make two different messages share a
// digest and have the second dropped as already seen (or already refused).
using Digest = std::array<std::uint8_t, 16>;

// Digests are keyed and so already spread: any eight of their bytes make a
// hash that no peer can aim at one bucket.
struct DigestHash {
  std::size_t operator()(const Digest& d) const {
    std::uint64_t h;
    std::memcpy(&h, d.data(), sizeof h);
    return static_cast<std::size_t>(h);
  }
};

class KeyedDigest {
 public:
  // A fresh random key.
  KeyedDigest();

  // The digest of a message id.
  Digest of_id(std::string_view id) const;
  // The digest of every field of m, present or not, so that two messages
  // share it only when their bytes are the same.
  Digest of_message(const pb::Message& m) const;

 private:
  std::array<std::uint8_t, 32> key_{};
};

}  // namespace kovra::p2p::gossipsub
