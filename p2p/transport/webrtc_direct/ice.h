#pragma once

#include <boost/asio/ip/udp.hpp>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "p2p/core/bytes.h"
#include "p2p/transport/webrtc_direct/stun.h"

namespace kovra::p2p::webrtc_direct {

using boost::asio::ip::udp;

// webrtc-direct has no signalling: the dialer picks one ufrag, uses it as
// both ufrag and password on both sides, and the listener learns it from
// the USERNAME of the first binding request. The prefix names the scheme.
inline constexpr std::string_view kUfragPrefix = "libp2p+webrtc+v1/";

std::string random_ufrag();

// RFC 8445 ice-chars, at the length a password needs (22 to 256): the
// ufrag doubles as the password, so anything shorter is refused.
bool is_ice_credential(std::string_view text);

// The listener's (ICE-lite) answer to one binding request.
struct BindingAnswer {
  std::string ufrag;
  Bytes response;
  bool nominated = false;
};

// Checks a binding request sent to a listener: a USERNAME of the form
// "<ufrag>:<peer ufrag>" whose ufrag is a valid credential (and equals
// expected_ufrag when the sender is known), FINGERPRINT, and
// MESSAGE-INTEGRITY made with the ufrag as password. Returns the signed
// success response with the sender's address, or why it was refused.
Result<BindingAnswer> answer_binding(ByteView packet, const stun::Message& m, const udp::endpoint& from,
                                     std::optional<std::string_view> expected_ufrag);

// The dialer's (controlling) side of the connectivity checks on its one
// candidate pair: builds checks and recognises the listener's answers.
// It also answers the checks a full-ICE listener sends back.
class IceChecker {
 public:
  explicit IceChecker(std::string ufrag);

  // A binding request with USE-CANDIDATE (webrtc-direct has one pair, so
  // the first check already nominates it).
  Bytes make_check();

  struct Outcome {
    std::optional<Bytes> reply;  // answer to a check of the peer
    bool succeeded = false;      // one of our checks was answered
  };
  // Handles a STUN packet from the peer. Packets that fail the integrity
  // check, answer no check of ours or are not binding messages change
  // nothing.
  Outcome on_packet(ByteView packet, const stun::Message& m, const udp::endpoint& from);

  bool succeeded() const { return succeeded_; }
  const std::string& ufrag() const { return ufrag_; }

 private:
  std::string ufrag_;
  std::uint64_t tie_breaker_;
  std::deque<stun::TransactionId> outstanding_;
  bool succeeded_ = false;
};

}  // namespace kovra::p2p::webrtc_direct
