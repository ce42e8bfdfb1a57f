#pragma once

#include <array>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "p2p/core/bytes.h"

namespace kovra::p2p::webrtc_direct::stun {

using boost::asio::ip::udp;
using TransactionId = std::array<std::uint8_t, 12>;

// The only method ICE uses (RFC 8489 binding), in its three classes.
enum class Kind : std::uint16_t {
  kBindingRequest = 0x0001,
  kBindingIndication = 0x0011,
  kBindingSuccess = 0x0101,
  kBindingError = 0x0111,
};

// One parsed STUN message: the attributes ICE connectivity checks use.
// Other attributes are skipped: answering them with error 420 would only
// break peers that add extensions we have no use for.
struct Message {
  Kind kind = Kind::kBindingRequest;
  TransactionId transaction{};
  std::optional<std::string> username;
  std::optional<std::uint32_t> priority;
  bool use_candidate = false;
  std::optional<std::uint64_t> ice_controlling;  // tie-breaker
  std::optional<std::uint64_t> ice_controlled;
  std::optional<udp::endpoint> xor_mapped;
  std::optional<std::uint16_t> error_code;  // class * 100 + number
  // Where MESSAGE-INTEGRITY starts in the packet, when there is one.
  std::optional<std::size_t> integrity_offset;
  bool has_fingerprint = false;
};

// RFC 7983: a datagram whose first byte is 0..3 on a WebRTC port is STUN
// (DTLS records start with 20..63).
bool is_stun(ByteView datagram);

// Parses a whole datagram. Refuses a malformed header or attribute and a
// FINGERPRINT that does not match; callers decide whether a message
// without one will do.
Result<Message> parse(ByteView datagram);

// True when the packet's MESSAGE-INTEGRITY (HMAC-SHA1, RFC 8489 short-term
// credentials) was made with password. m must come from parse(packet).
bool integrity_ok(ByteView packet, const Message& m, std::string_view password);

// Encodes m. With a password, MESSAGE-INTEGRITY is added; FINGERPRINT
// always ends the message, as ICE requires.
Bytes encode(const Message& m, std::string_view password);

TransactionId random_transaction();

}  // namespace kovra::p2p::webrtc_direct::stun
