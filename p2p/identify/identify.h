#pragma once

#include <chrono>
#include <list>
#include <map>
#include <string>
#include <variant>

#include <boost/asio/steady_timer.hpp>

#include "p2p/identify/info.h"
#include "p2p/swarm/behaviour.h"
#include "p2p/swarm/swarm.h"

namespace kovra::p2p::identify {

struct Config {
  std::string protocol_version = "/kovra/1.0.0";
  std::string agent_version = "kovra-p2p/0.1.0";
  // Identification is repeated on every connection at this interval.
  std::chrono::milliseconds interval{5 * 60 * 1000};
  // Peers whose listen addresses are remembered for later dials.
  std::size_t cache_size = 100;
  // Listen addresses remembered of one peer (those the swarm can dial, in
  // the order the peer gave them).
  std::size_t max_addresses_per_peer = 8;
  // Time for one exchange.
  std::chrono::milliseconds timeout{10'000};
};

namespace events {
struct Received {
  PeerId peer;
  ConnectionId connection;
  Info info;
};
struct Sent {
  PeerId peer;
  ConnectionId connection;
};
struct Pushed {
  PeerId peer;
  ConnectionId connection;
  Info info;
};
struct Error {
  PeerId peer;
  ConnectionId connection;
  std::string error;
};
}  // namespace events

using Event = std::variant<events::Received, events::Sent, events::Pushed, events::Error>;

// Asks each connected peer who it is (now and every interval), answers the
// same question about us, and accepts pushed updates. Listen addresses
// learnt are offered when those peers are dialled again.
class Identify : public Behaviour {
 public:
  using Event = identify::Event;

  // swarm must outlive this member.
  Identify(Swarm& swarm, Config config = {});
  ~Identify() override;

  std::optional<Event> poll() { return events_.poll(); }

  // What we tell a peer that reached us as observed.
  Info local_info(const std::optional<Multiaddr>& observed) const;

  std::vector<std::string> inbound_protocols() const override {
    return {std::string(kProtocolId), std::string(kPushProtocolId)};
  }
  void on_inbound_stream(const ConnectionInfo& conn, const std::string& protocol,
                         std::shared_ptr<AsyncStream> stream) override;
  void on_connection_established(const ConnectionInfo& conn) override;
  void on_connection_closed(const ConnectionInfo& conn) override;
  std::vector<Multiaddr> addresses_of_peer(const PeerId& peer) const override;

  // Connections whose identify loop has not ended yet.
  std::size_t running_loops() const { return running_loops_; }

 private:
  asio::awaitable<void> identify_loop(ConnectionInfo conn);
  asio::awaitable<void> answer(ConnectionInfo conn, std::shared_ptr<AsyncStream> stream);
  asio::awaitable<void> receive_push(ConnectionInfo conn, std::shared_ptr<AsyncStream> stream);
  // Checks info against the connection and records it; an error text
  // when it does not belong to the peer.
  std::string accept(const ConnectionInfo& conn, const Info& info);
  void remember(const PeerId& peer, const std::vector<Multiaddr>& addrs);

  Swarm& swarm_;
  Config config_;
  EventQueue<Event> events_;
  // Each open connection, with the timer its loop waits on between two
  // identifications once the loop has one: closing the connection ends
  // the wait, so what the loop holds goes with the connection, not up to
  // an interval later.
  std::map<ConnectionId, asio::steady_timer*> live_;
  std::size_t running_loops_ = 0;
  // Most recently identified peers first.
  std::list<std::pair<PeerId, std::vector<Multiaddr>>> cache_;
  std::shared_ptr<bool> alive_;
};

}  // namespace kovra::p2p::identify
