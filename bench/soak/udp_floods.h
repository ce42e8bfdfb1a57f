#pragma once

// The UDP side of the hostile soak: clients that open handshakes on the
// node's QUIC and WebRTC-direct ports and never finish them, and an honest
// QUIC dialler that times how long a real handshake takes meanwhile.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

namespace kovra::bench {

// Sends valid-looking QUIC v1 client Initials (each a new connection with
// a fresh connection id and ClientHello) from `ports` sockets of one
// loopback address, `per_second` in all, and answers nothing the node
// sends back, until stop.
class QuicInitialFlood {
 public:
  QuicInitialFlood(std::string address, std::uint16_t node_port, int ports, int per_second)
      : address_(std::move(address)), node_port_(node_port), ports_(ports), per_second_(per_second) {}
  void run(const std::atomic<bool>& stop);

  std::atomic<std::uint64_t> sent{0};
  // Datagrams the node sent back (handshake replies, Retry packets).
  std::atomic<std::uint64_t> answered{0};

 private:
  std::string address_;
  std::uint16_t node_port_;
  int ports_;
  int per_second_;
};

// Keeps `sessions` ICE sessions open from `sessions` ports of one loopback
// address: each port sends a binding request with valid integrity under a
// ufrag of its own, and repeats it every `refresh_seconds`, never going on
// to DTLS. `answered` counts the ports whose requests the node answered.
class StunSessionFlood {
 public:
  StunSessionFlood(std::string address, std::uint16_t node_port, int sessions, int refresh_seconds)
      : address_(std::move(address)), node_port_(node_port), sessions_(sessions), refresh_seconds_(refresh_seconds) {}
  void run(const std::atomic<bool>& stop);

  std::atomic<std::uint64_t> sent{0};
  std::atomic<std::uint64_t> answered{0};

 private:
  std::string address_;
  std::uint16_t node_port_;
  int sessions_;
  int refresh_seconds_;
};

// One QUIC handshake with the node from a loopback address of its own: the
// milliseconds until it is established, or nullopt when it was not within
// `limit_ms`.
std::optional<double> time_quic_dial(const std::string& address, std::uint16_t node_port, int limit_ms);

}  // namespace kovra::bench
