#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace kovra::p2p::quic {

// What peers can observe of our QUIC connections.
struct Config {
  // An inbound or outbound handshake still unfinished this long after its
  // first packet is given up and its state freed.
  std::chrono::milliseconds handshake_timeout{5'000};
  std::chrono::milliseconds idle_timeout{10'000};
  // A PING goes out when nothing else was sent for this long, so an open
  // connection outlives the idle time-out of both ends.
  std::chrono::milliseconds keep_alive{5'000};
  // Bidirectional streams the peer may have open at once.
  std::uint64_t max_streams = 256;
  // The most one stream may have outstanding towards us, and all streams
  // of a connection together.
  std::uint64_t stream_window = 10'000'000;
  std::uint64_t connection_window = 15'000'000;
  // The credit a stream starts with (at most stream_window). It doubles
  // towards stream_window while the stream's reader keeps up and the
  // memory scope of the connection has room to spare for it.
  std::uint64_t initial_stream_window = 256 * 1024;
  // A stream the owner dropped after finishing it stays until the peer has
  // everything and ends its own side; it is reset and forgotten once the
  // peer made no progress on it (no acknowledgement, no window) this long,
  // so a peer that never finishes cannot pin its state.
  std::chrono::milliseconds stream_linger{10'000};
  // Path-MTU probing stops at this UDP payload size.
  std::size_t max_udp_payload = 1452;
  // Inbound handshakes not finished yet, in all and from one IP address.
  // A client's first Initial past either is dropped before any connection
  // state exists, so a flood of Initials costs a header parse each.
  std::size_t max_pending_handshakes = 256;
  std::size_t max_pending_handshakes_per_ip = 32;
  // Once this many handshakes are pending in all, or retry_per_ip_from
  // from the sender's address, a first Initial without a token is answered
  // with a stateless Retry: only a client that receives at its address
  // takes a slot, so spoofed sources cannot fill them. 0 asks every client.
  std::size_t retry_from = 128;
  std::size_t retry_per_ip_from = 4;
  // How long the token of a Retry is good for.
  std::chrono::milliseconds retry_token_lifetime{10'000};
};

}  // namespace kovra::p2p::quic
