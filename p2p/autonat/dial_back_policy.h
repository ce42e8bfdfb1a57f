#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <variant>
#include <vector>

#include "p2p/autonat/config.h"
#include "p2p/autonat/message.h"
#include "p2p/core/multiaddr.h"
#include "p2p/core/peer_id.h"

namespace kovra::p2p::autonat {

using Instant = std::chrono::steady_clock::time_point;

// The server half of AutoNAT without I/O: whether to answer a request at
// all, and which of the requester's addresses to dial back.
//
// The one rule that keeps AutoNAT from being turned against third parties:
// we dial only addresses on the IP address the request arrived from (the
// connection's observed address), which must be global. Anything else
// would let a peer make us connect to any host it names; a request over a
// relayed connection is refused for the same reason, its IP being the
// relay's.
class DialBackPolicy {
 public:
  explicit DialBackPolicy(Config config) : config_(config) {}

  // Admits one request of requester under the rate limits (at most
  // max_requests_global in all and max_requests_per_peer of one peer in
  // any throttle_period) and counts it when admitted.
  bool admit(const PeerId& requester, Instant now);

  // The addresses to dial for request, which arrived from connection_peer
  // over a connection whose remote address is observed: at most
  // max_dial_addresses, each ending in /p2p/<requester>, in the order
  // given; or the refusal to send instead. can_dial says whether some
  // transport of ours handles an address.
  using Plan = std::variant<std::vector<Multiaddr>, DialResponse>;
  Plan plan(const DialRequest& request, const PeerId& connection_peer, const Multiaddr& observed,
            const std::function<bool(const Multiaddr&)>& can_dial) const;

 private:
  Config config_;
  std::deque<Instant> recent_;
  std::map<PeerId, std::deque<Instant>> recent_by_peer_;
};

}  // namespace kovra::p2p::autonat
