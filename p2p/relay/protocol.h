#pragma once

#include <cstdint>
#include <string_view>

namespace kovra::p2p::relay {

// Circuit Relay v2 (libp2p specs, relay/circuit-v2.md).
inline constexpr std::string_view kHopProtocol = "/libp2p/circuit/relay/0.2.0/hop";
inline constexpr std::string_view kStopProtocol = "/libp2p/circuit/relay/0.2.0/stop";

// The reservation voucher travels as a signed envelope with this domain
// and payload type.
inline constexpr std::string_view kVoucherDomain = "libp2p-relay-rsvp";
inline constexpr std::uint8_t kVoucherPayloadType[] = {0x03, 0x02};

// Largest hop or stop message we read.
inline constexpr std::size_t kMaxMessageSize = 4096;

// The status codes of hop and stop STATUS messages.
enum class Status : int {
  kOk = 100,
  kReservationRefused = 200,
  kResourceLimitExceeded = 201,
  kPermissionDenied = 202,
  kConnectionFailed = 203,
  kNoReservation = 204,
  kMalformedMessage = 400,
  kUnexpectedMessage = 401,
};

std::string_view status_name(Status s);

}  // namespace kovra::p2p::relay
