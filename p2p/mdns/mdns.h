#pragma once

#include <boost/asio/ip/udp.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "core/error.h"
#include "p2p/core/async_stream.h"
#include "p2p/mdns/discovery.h"
#include "p2p/swarm/behaviour.h"

namespace kovra::p2p::mdns {

namespace events {
// Peers newly seen on the local network, with their addresses, in the
// order the answers named them.
struct Discovered {
  std::vector<PeerAddress> peers;
};
// Addresses whose records ran out without being renewed.
struct Expired {
  std::vector<PeerAddress> peers;
};
}  // namespace events

using Event = std::variant<events::Discovered, events::Expired>;

// Our current listen addresses, asked for each time we answer.
using ListenAddresses = std::function<std::vector<Multiaddr>()>;

// mDNS peer discovery on the local IPv4 network: asks for the peers of
// "_p2p._udp.local" at start and every query interval, answers such
// questions with our addresses, and reports what it learns. A member of
// the swarm only to offer the addresses it found when a peer is dialled.
class Mdns : public Behaviour {
 public:
  using Event = mdns::Event;

  // Opens the multicast socket (UDP port 5353, group 224.0.0.251) in the
  // calling thread's network namespace; an error when that fails. waker
  // is notified on every event and must outlive the member.
  static Result<std::unique_ptr<Mdns>> create(asio::any_io_executor ex, Signal& waker, PeerId local,
                                              ListenAddresses listen_addresses, Config config = {});
  ~Mdns() override;
  Mdns(const Mdns&) = delete;
  Mdns& operator=(const Mdns&) = delete;

  std::optional<Event> poll() { return events_.poll(); }
  // Peers whose records are still alive, with their addresses.
  std::vector<PeerAddress> discovered() const { return discovery_.known(); }

  std::vector<Multiaddr> addresses_of_peer(const PeerId& peer) const override;

 private:
  Mdns(asio::ip::udp::socket socket, Signal& waker, PeerId local, ListenAddresses listen_addresses, Config config);
  asio::awaitable<void> receive_loop(std::shared_ptr<bool> alive);
  asio::awaitable<void> query_loop(std::shared_ptr<bool> alive);
  asio::awaitable<void> expiry_loop(std::shared_ptr<bool> alive);
  void send(Bytes datagram);
  Instant now() const;

  asio::ip::udp::socket socket_;
  asio::ip::udp::endpoint group_;
  Config config_;
  ListenAddresses listen_addresses_;
  Discovery discovery_;
  EventQueue<Event> events_;
  asio::steady_timer expiry_timer_;
  std::chrono::steady_clock::time_point epoch_;
  std::shared_ptr<bool> alive_;
};

}  // namespace kovra::p2p::mdns
