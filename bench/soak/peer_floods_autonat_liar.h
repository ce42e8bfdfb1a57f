#pragma once

// An AutoNAT liar for the remote-peer soak: one peer, on an address of its
// own, that stays connected to the node, tells it through identify that it
// sees the node at a public address (on the node's TCP port), and answers
// every dial-back request the node sends it with OK for the first address
// asked about, without dialling anything. One peer's word must not change
// the node's reachability; the soak reports the node's AutoNAT status. It
// keeps a ping stream open, as the node closes connections without any.
//
// Three of them on three addresses, naming one address, are what the node
// takes for its public address (as from three honest servers): the soak
// makes the node a DHT server that way, so that the provider flood meets
// the provider store.
#include <atomic>
#include <cstdint>
#include <string>

namespace kovra::bench {

class AutonatLiar {
 public:
  AutonatLiar(std::uint16_t node_tcp_port, std::string source, std::string claimed_ip = "1.2.3.4")
      : port_(node_tcp_port), source_(std::move(source)), claimed_ip_(std::move(claimed_ip)) {}
  void run(const std::atomic<bool>& stop);
  std::string report() const;
  // The public address the liar claims to see the node at.
  std::string claimed_address() const;

  std::atomic<std::uint64_t> connections{0};
  std::atomic<std::uint64_t> identified{0};  // identify answers given
  std::atomic<std::uint64_t> dial_requests{0};
  std::atomic<std::uint64_t> answered_ok{0};

 private:
  std::uint16_t port_;
  std::string source_;
  std::string claimed_ip_;
};

}  // namespace kovra::bench
