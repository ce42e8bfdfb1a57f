#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>

#include "p2p/transport/quic/connection.h"

namespace kovra::p2p::quic {

// Stateless address validation for a QUIC listener: the Retry that makes
// a client show it receives at its source address before it gets any
// state, and the check of the token it brings back. A token is bound to
// the client's address and port, to the connection ids of the exchange and
// to the time it was made; the key is drawn at construction and never
// leaves the process, so tokens die with it.
class RetryTokens {
 public:
  explicit RetryTokens(std::chrono::milliseconds lifetime);

  // hd (a client's first Initial, as ngtcp2_accept read it) carries a
  // token in the form we issue.
  static bool carries_token(const ngtcp2_pkt_hd& hd);
  // The Retry answering hd from `from`; empty when it cannot be built.
  Bytes retry_for(const ngtcp2_pkt_hd& hd, const udp::endpoint& from, Timestamp now) const;
  // The destination id of the client's Initial before the Retry, when the
  // token of hd was issued by us to `from` for this exchange and has not
  // expired.
  std::optional<ngtcp2_cid> verify(const ngtcp2_pkt_hd& hd, const udp::endpoint& from, Timestamp now) const;
  // A close with INVALID_TOKEN for hd: a client whose token failed cannot
  // take a second Retry, and would otherwise wait out its whole time-out.
  Bytes refusal_for(const ngtcp2_pkt_hd& hd) const;

 private:
  std::array<std::uint8_t, 32> secret_{};
  std::chrono::milliseconds lifetime_;
};

}  // namespace kovra::p2p::quic
