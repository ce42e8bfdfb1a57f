#pragma once

// The gossip control floods of the hostile soak: a peer that runs no router
// writes crafted gossipsub RPCs to the node's TCP port, round after round,
// each round under a new identity: subscriptions to a flood of topics,
// PRUNEs with a day's backoff and GRAFTs for topics the node does not
// follow, IDONTWANT ids of 32 KiB and IHAVEs of junk ids; then it leaves.
#include <atomic>
#include <cstdint>
#include <string>

namespace kovra::bench {

class GossipControlFloods {
 public:
  explicit GossipControlFloods(std::uint16_t node_tcp_port, std::string source = "127.0.0.1")
      : port_(node_tcp_port), source_(std::move(source)) {}
  void run(const std::atomic<bool>& stop);
  std::string report() const;

  std::atomic<std::uint64_t> rounds{0};
  std::atomic<std::uint64_t> rpcs{0};
  std::atomic<std::uint64_t> failed_rounds{0};

 private:
  std::uint16_t port_;
  std::string source_;
};

}  // namespace kovra::bench
