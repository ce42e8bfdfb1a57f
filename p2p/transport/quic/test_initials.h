#pragma once

// Packets for tests of a listener's admission: real client Initials, and
// the type of what comes back.

#include "p2p/transport/quic/connection.h"

namespace kovra::p2p::quic {

// The first datagram a client dialling to from from sends: a v1 Initial
// with fresh connection ids, padded to 1200 bytes. The client is dropped,
// so nobody answers for it.
inline Bytes client_initial(const std::shared_ptr<TlsContext>& tls, const udp::endpoint& from,
                            const udp::endpoint& to, Timestamp now) {
  auto c = Connection::connect(tls, from, to, std::nullopt, now).value();
  Bytes first;
  c->flush(now, [&](ByteView d, const udp::endpoint&) {
    if (first.empty()) first.assign(d.begin(), d.end());
  });
  return first;
}

enum class LongType { kInitial = 0, kZeroRtt = 1, kHandshake = 2, kRetry = 3, kNone = -1 };

// The packet type of a v1 long-header datagram; kNone for a short header.
inline LongType long_type(ByteView d) {
  if (d.empty() || !(d[0] & 0x80)) return LongType::kNone;
  return static_cast<LongType>((d[0] >> 4) & 0x3);
}

}  // namespace kovra::p2p::quic
