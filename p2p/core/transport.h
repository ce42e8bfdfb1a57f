#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "p2p/core/async_stream.h"
#include "p2p/core/multiaddr.h"

namespace kovra::p2p {

// One way of reaching a peer: which addresses it can dial, and how it
// opens a raw byte stream to one of them (the swarm secures and
// multiplexes that stream). The swarm asks its transports in turn and
// dials an address with the first that takes it; an address no transport
// takes is one the node cannot dial.
class Transport {
 public:
  virtual ~Transport() = default;

  // A short name for logs and errors ("tcp", "ws").
  virtual std::string_view name() const = 0;

  // True when dial can reach address; a trailing /p2p/<id> is ignored.
  // Decided from the address alone, without I/O.
  virtual bool can_dial(const Multiaddr& address) const = 0;

  // Opens a stream to address, which can_dial accepted. The transport's
  // own handshake (if any) must be over by deadline.
  virtual asio::awaitable<Result<std::unique_ptr<AsyncStream>>> dial(const Multiaddr& address,
                                                                     std::chrono::steady_clock::time_point deadline) = 0;
};

}  // namespace kovra::p2p
