#pragma once

#include <cstdint>

#include "core/error.h"
#include "p2p/core/bytes.h"

namespace kovra::p2p {

// A self-describing digest: <hash code varint><digest length varint><digest>.
struct Multihash {
  static constexpr std::uint64_t kIdentity = 0x00;
  static constexpr std::uint64_t kSha256 = 0x12;

  std::uint64_t code = kIdentity;
  Bytes digest;

  // The identity multihash carries data itself; fine for data of up to 42
  // bytes, which is what peer ids of Ed25519 keys use.
  static Multihash identity(ByteView data);
  static Multihash sha256(ByteView data);

  Bytes encode() const;
  // The whole of in must be one multihash; a SHA-256 digest must be 32 bytes.
  static Result<Multihash> decode(ByteView in);

  bool operator==(const Multihash&) const = default;
};

}  // namespace kovra::p2p
