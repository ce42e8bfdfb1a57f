#pragma once

#include <cstdint>

#include "p2p/core/bytes.h"

namespace kovra::p2p::webrtc_direct {

// The CRC-32C (Castagnoli) of data, as SCTP's common header carries it:
// stored in host order at offset 8 of a packet whose checksum field was
// zero while it was computed. Uses the processor's CRC32 instruction
// where it has one.
std::uint32_t sctp_crc32c(ByteView data);

// Fills in the checksum of a whole SCTP packet (at least its 12-byte
// common header).
void stamp_sctp_checksum(std::span<std::uint8_t> packet);

}  // namespace kovra::p2p::webrtc_direct
