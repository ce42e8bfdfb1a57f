#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"
#include "p2p/core/bytes.h"

namespace kovra::p2p::webrtc_direct {

// SCTP payload protocol identifiers of WebRTC data channels (RFC 8831,
// RFC 8832). The "empty" ones carry one zero byte, because SCTP cannot
// send an empty message.
enum class Ppid : std::uint32_t {
  kDcep = 50,
  kString = 51,
  kBinary = 53,
  kStringEmpty = 56,
  kBinaryEmpty = 57,
};

// Channel types of DATA_CHANNEL_OPEN. The high bit asks for unordered
// delivery; the partial-reliability types may drop messages.
enum class ChannelType : std::uint8_t {
  kReliable = 0x00,
  kReliableUnordered = 0x80,
  kPartialReliableRexmit = 0x01,
  kPartialReliableRexmitUnordered = 0x81,
  kPartialReliableTimed = 0x02,
  kPartialReliableTimedUnordered = 0x82,
};

// DATA_CHANNEL_OPEN (RFC 8832 section 5.1).
struct DcepOpen {
  ChannelType type = ChannelType::kReliable;
  std::uint16_t priority = 0;
  std::uint32_t reliability = 0;
  std::string label;
  std::string protocol;
};

inline constexpr std::uint8_t kDcepOpenType = 0x03;
inline constexpr std::uint8_t kDcepAckType = 0x02;

Bytes encode_dcep_open(const DcepOpen& open);
Bytes encode_dcep_ack();

// One DCEP message as received: an open or an ack.
struct DcepMessage {
  bool is_ack = false;
  DcepOpen open;  // when !is_ack
};

// An error for a truncated message, lengths that run past its end or an
// unknown message type.
Result<DcepMessage> parse_dcep(ByteView message);

}  // namespace kovra::p2p::webrtc_direct
