#pragma once

#include <chrono>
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
};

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
  asio::awaitable<void> echo(std::shared_ptr<AsyncStream> stream);
  asio::awaitable<void> pinger(ConnectionInfo conn);

  Swarm& swarm_;
  Config config_;
  EventQueue<Event> events_;
  std::set<ConnectionId> live_;
  std::shared_ptr<bool> alive_;
};

}  // namespace kovra::p2p::ping
