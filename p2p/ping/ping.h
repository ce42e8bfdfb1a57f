#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "p2p/swarm/behaviour.h"
#include "p2p/swarm/swarm.h"

namespace kovra::p2p::ping {

inline constexpr std::string_view kProtocolId = "/ipfs/ping/1.0.0";
inline constexpr std::size_t kPayloadSize = 32;

struct Config {
  std::chrono::milliseconds interval{15'000};
  std::chrono::milliseconds timeout{20'000};
  // A pinger needs one stream at a time, and libp2p peers take at most two
  // of a connection's ping streams at once. Each stream a peer keeps busy
  // is echo work on the event loop, and its connections and peer ids cost
  // it nothing: a third stream is reset as it arrives.
  std::size_t max_inbound_streams_per_connection = 2;
};

// What one inbound ping stream echoes in one write: the payloads a peer
// sent back to back go back together, so a peer pipelining pings costs a
// write per batch, not one per 32 bytes. A multiple of the payload size.
inline constexpr std::size_t kEchoBatch = 64 * kPayloadSize;

// The outcome of one ping on one connection.
struct Event {
  PeerId peer;
  ConnectionId connection;
  std::optional<std::chrono::microseconds> rtt;  // set on success
  std::string error;                             // set on failure
};

// Pings every connection at a fixed interval, one stream per ping, and
// echoes the pings of peers (js-libp2p drops connections whose pings go
// unanswered). Ping streams do not keep an idle connection open.
class Ping : public Behaviour {
 public:
  using Event = ping::Event;

  // swarm must outlive this member.
  Ping(Swarm& swarm, Config config = {});
  ~Ping() override;

  std::optional<Event> poll() { return events_.poll(); }

  std::vector<std::string> inbound_protocols() const override { return {std::string(kProtocolId)}; }
  void on_inbound_stream(const ConnectionInfo& conn, const std::string& protocol,
                         std::shared_ptr<AsyncStream> stream) override;
  void on_connection_established(const ConnectionInfo& conn) override;
  void on_connection_closed(const ConnectionInfo& conn) override;

 private:
  asio::awaitable<void> echo(std::shared_ptr<AsyncStream> stream, ConnectionId connection);
  asio::awaitable<void> pinger(ConnectionInfo conn);

  Swarm& swarm_;
  Config config_;
  EventQueue<Event> events_;
  std::set<ConnectionId> live_;
  // Inbound ping streams open, by connection; a connection without any has
  // no entry.
  std::map<ConnectionId, std::size_t> echoing_;
  std::shared_ptr<bool> alive_;
};

}  // namespace kovra::p2p::ping
