#pragma once

#include <cstdint>

#include "p2p/core/bytes.h"

namespace kovra::p2p {

// Network byte order, as the binary wire formats here (Yamux, DNS, STUN,
// DCEP) write their fixed-width fields. The read_* functions take a
// pointer to enough bytes: callers check the length first.

inline void append_be16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
inline void append_be32(Bytes& out, std::uint32_t v) {
  append_be16(out, static_cast<std::uint16_t>(v >> 16));
  append_be16(out, static_cast<std::uint16_t>(v));
}
inline void append_be64(Bytes& out, std::uint64_t v) {
  append_be32(out, static_cast<std::uint32_t>(v >> 32));
  append_be32(out, static_cast<std::uint32_t>(v));
}

inline std::uint16_t read_be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
inline std::uint32_t read_be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
inline std::uint64_t read_be64(const std::uint8_t* p) { return std::uint64_t{read_be32(p)} << 32 | read_be32(p + 4); }

}  // namespace kovra::p2p
