#pragma once

#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "p2p/dcutr/punch_action.h"
#include "p2p/swarm/behaviour.h"
#include "p2p/swarm/swarm.h"

namespace kovra::p2p::dcutr {

struct Config {
  PunchConfig punch;
  // Which addresses are offered to and dialled for a peer; global IP
  // addresses off any relay unless told otherwise.
  std::function<bool(const Multiaddr&)> is_direct_address;
  // Whether a connection runs through a relay; by default what its
  // endpoint says (a /p2p-circuit remote address).
  std::function<bool(const ConnectionInfo&)> is_relayed;
  // Addresses others observed for us, most recent kept.
  std::size_t max_observed_addresses = 8;
  // Addresses offered in one CONNECT.
  std::size_t max_offered_addresses = 16;
  // Hole punches running at once; a peer that opens more streams than
  // this gets them reset.
  std::size_t max_sessions = 64;
};

// The outcome of one hole punch with one peer.
struct Event {
  PeerId remote_peer_id;
  std::optional<std::string> error;  // none: a direct connection is up
};

// Upgrades relayed connections to direct ones (libp2p DCUtR). When a peer
// reaches us through a relay (an inbound relayed connection) we start the
// exchange; when we reached a peer through a relay, we answer its
// exchange. Once a direct connection to the peer is up, whichever side's
// dial made it, the relayed connection is closed so new streams take the
// direct one.
class Dcutr : public Behaviour {
 public:
  using Event = dcutr::Event;

  // swarm must outlive this member.
  explicit Dcutr(Swarm& swarm, Config config = {});
  ~Dcutr() override;
  Dcutr(const Dcutr&) = delete;
  Dcutr& operator=(const Dcutr&) = delete;

  std::optional<Event> poll() { return events_.poll(); }

  // An address under which a peer saw us (from identify); offered to the
  // next peers, translated onto our listen ports.
  void add_observed_address(const Multiaddr& address);
  // What a CONNECT from us carries now: our confirmed external addresses,
  // our listen addresses, and what peers observed.
  std::vector<Multiaddr> offered_addresses() const;

  std::vector<std::string> inbound_protocols() const override;
  void on_inbound_stream(const ConnectionInfo& conn, const std::string& protocol,
                         std::shared_ptr<AsyncStream> stream) override;
  void on_connection_established(const ConnectionInfo& conn) override;
  void on_connection_closed(const ConnectionInfo& conn) override;
  void on_dial_failure(const std::optional<PeerId>& peer, const std::string& error) override;

 private:
  struct Session;

  bool relayed(const ConnectionInfo& conn) const;
  bool has_direct_connection(const PeerId& peer) const;
  std::shared_ptr<Session> open_session(const ConnectionInfo& relayed);
  asio::awaitable<void> run_initiator(std::shared_ptr<Session> s);
  asio::awaitable<void> run_responder(std::shared_ptr<Session> s);
  asio::awaitable<void> read_messages(std::shared_ptr<Session> s);
  // Runs core over the session's open stream until it finishes, then
  // reports the outcome.
  template <typename Core>
  asio::awaitable<void> punch(Core& core, std::shared_ptr<Session> s);
  template <typename Core>
  asio::awaitable<std::optional<std::string>> drive(Core& core, std::shared_ptr<Session> s);
  void end_session(const std::shared_ptr<Session>& s, std::optional<std::string> error);

  Swarm& swarm_;
  Config config_;
  EventQueue<Event> events_;
  std::deque<Multiaddr> observed_;
  std::multimap<PeerId, std::shared_ptr<Session>> sessions_;
  std::shared_ptr<bool> alive_;
};

}  // namespace kovra::p2p::dcutr
