#pragma once

// Published-message floods of the remote-peer soak, each from an address of
// its own, on "kovra-forward-pass" (a topic the node follows and the honest
// peers do not, so what the node relays of it reaches no honest peer):
//
//   - forgeries: one peer id writes messages with random signatures, 64 to
//     an RPC, each new, as fast as the node reads them; the failed checks
//     must hold back that peer only;
//   - unique signed messages: three peer ids each write messages they
//     signed, every one new, as fast as they can sign them; the node's
//     seen-message cache must stay within its bound.
//
// A peer whose connection the node closes comes back under the same id.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace kovra::bench {

enum class PublishFlood { kForgeries, kUniqueSigned };

class PublishFloods {
 public:
  PublishFloods(PublishFlood kind, std::uint16_t node_tcp_port, std::string source)
      : kind_(kind), port_(node_tcp_port), source_(std::move(source)) {}
  void run(const std::atomic<bool>& stop);
  std::string report() const;

  std::atomic<std::uint64_t> messages{0};     // messages written to the node
  std::atomic<std::uint64_t> connections{0};  // connections made
  std::atomic<std::uint64_t> lost{0};         // connections that failed or the node closed

 private:
  PublishFlood kind_;
  std::uint16_t port_;
  std::string source_;
  std::atomic<double> seconds_{0};
};

}  // namespace kovra::bench
