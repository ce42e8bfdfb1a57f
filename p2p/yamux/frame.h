#pragma once

#include <cstdint>
#include <optional>

#include "p2p/core/bytes.h"

namespace kovra::p2p::yamux {

inline constexpr std::size_t kHeaderSize = 12;

enum class FrameType : std::uint8_t { kData = 0, kWindowUpdate = 1, kPing = 2, kGoAway = 3 };

enum Flag : std::uint16_t { kSyn = 1, kAck = 2, kFin = 4, kRst = 8 };

enum class GoAwayCode : std::uint32_t { kNormal = 0, kProtocolError = 1, kInternalError = 2 };

// The twelve-byte header in front of every frame (all fields big-endian).
// length is the body size for data frames, the window delta for window
// updates, the opaque value for pings and the code for go-away.
struct Header {
  std::uint8_t version = 0;
  FrameType type = FrameType::kData;
  std::uint16_t flags = 0;
  std::uint32_t stream_id = 0;
  std::uint32_t length = 0;

  void encode(Bytes& out) const;
  // Reads a header from the first twelve bytes of in (which must hold them).
  static Header decode(ByteView in);
};

}  // namespace kovra::p2p::yamux
