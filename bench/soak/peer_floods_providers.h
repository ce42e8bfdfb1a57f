#pragma once

// ADD_PROVIDER floods of the remote-peer soak: peer ids made up on an
// address of their own each announce one new key after another, every
// record with 100 addresses, on a "/ipfs/kad/1.0.0" stream to the node, as
// fast as it reads them; a stream the node resets is followed by a new
// one, on a new connection when the node closed the last. The node serves the protocol only as a DHT server, so while
// it is a client each try is refused in negotiation and tried again a
// second later; the report says how many were.
#include <atomic>
#include <cstdint>
#include <string>

namespace kovra::bench {

class ProviderFlood {
 public:
  ProviderFlood(std::uint16_t node_tcp_port, std::string source, int peer_ids)
      : port_(node_tcp_port), source_(std::move(source)), peer_ids_(peer_ids) {}
  void run(const std::atomic<bool>& stop);
  std::string report() const;

  std::atomic<std::uint64_t> announcements{0};  // ADD_PROVIDER messages written
  std::atomic<std::uint64_t> streams{0};        // Kademlia streams the node accepted
  std::atomic<std::uint64_t> not_served{0};     // streams it refused (a DHT client) or dials that failed
  std::atomic<std::uint64_t> identities{0};     // peer ids

 private:
  std::uint16_t port_;
  std::string source_;
  int peer_ids_;
};

}  // namespace kovra::bench
