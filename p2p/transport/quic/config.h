#pragma once

#include <chrono>
#include <cstdint>

namespace kovra::p2p::quic {

// What peers can observe of our QUIC connections.
struct Config {
  std::chrono::milliseconds handshake_timeout{5'000};
  std::chrono::milliseconds idle_timeout{10'000};
  // A PING goes out when nothing else was sent for this long, so an open
  // connection outlives the idle time-out of both ends.
  std::chrono::milliseconds keep_alive{5'000};
  // Bidirectional streams the peer may have open at once.
  std::uint64_t max_streams = 256;
  std::uint64_t stream_window = 10'000'000;
  std::uint64_t connection_window = 15'000'000;
  // A stream the owner dropped after finishing it stays until the peer has
  // everything and ends its own side; it is reset and forgotten once the
  // peer made no progress on it (no acknowledgement, no window) this long,
  // so a peer that never finishes cannot pin its state.
  std::chrono::milliseconds stream_linger{10'000};
  // Path-MTU probing stops at this UDP payload size.
  std::size_t max_udp_payload = 1452;
};

}  // namespace kovra::p2p::quic
