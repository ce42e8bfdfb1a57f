#pragma once

// The stream and connection floods of the remote-peer soak, each a raw peer
// (p2p/testing/raw_peer.h) that speaks Noise and then writes its own Yamux
// frames to the node's TCP port, under a new identity for every connection:
//
//   - ping hoarders: 64 ping streams a connection, pushing pings within the
//     node's credit and never crediting the echoes;
//   - a PING spammer: Yamux PING frames without end from a socket that
//     never reads;
//   - stream churn: streams opened, proposed and reset as fast as it can;
//   - a connection flood: hundreds of connections from self-made peer ids,
//     held a few seconds and opened again;
//   - work requests on "/kovra/control/work/1.0.0" with 16 KB prompts, as
//     fast as the node takes them.
//
// Each runs on a thread of its own until stop, opening a new connection
// whenever the node closes one, from an address of its own (a host of its
// own, as far as the node's bounds per address can tell).
#include <atomic>
#include <cstdint>
#include <string>

namespace kovra::bench {

enum class StreamFlood { kPingHoarders, kPingSpammer, kStreamChurn, kConnections, kWorkRequests };

class StreamFloods {
 public:
  StreamFloods(StreamFlood kind, std::uint16_t node_tcp_port, std::string source)
      : kind_(kind), port_(node_tcp_port), source_(std::move(source)) {}
  void run(const std::atomic<bool>& stop);
  std::string report() const;

  std::atomic<std::uint64_t> connections{0};   // connections that got through Noise
  std::atomic<std::uint64_t> refused{0};       // dials the node refused or cut during the handshake
  std::atomic<std::uint64_t> frames{0};        // frames written
  std::atomic<std::uint64_t> cut{0};           // established connections the node closed

 private:
  StreamFlood kind_;
  std::uint16_t port_;
  std::string source_;
};

}  // namespace kovra::bench
