#pragma once

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "p2p/autonat/config.h"
#include "p2p/autonat/dial_back_policy.h"
#include "p2p/autonat/message.h"
#include "p2p/autonat/nat_status.h"
#include "p2p/autonat/observed_addresses.h"
#include "p2p/autonat/reachability.h"
#include "p2p/swarm/behaviour.h"
#include "p2p/swarm/swarm.h"

namespace kovra::p2p::autonat {

namespace events {
// Our NAT status changed.
struct StatusChanged {
  NatStatus old_status;
  NatStatus new_status;
};
// We asked server about our addresses.
struct OutboundProbe {
  PeerId server;
  ProbeResult result;
  std::string error;  // why there was no answer, for kNoAnswer
};
// requester asked us; what we answered.
struct InboundProbe {
  PeerId requester;
  DialResponse response;
};
}  // namespace events

using Event = std::variant<events::StatusChanged, events::OutboundProbe, events::InboundProbe>;

// AutoNAT v1 as a member of the swarm, both halves:
// - client: from boot_delay after construction on, asks one connected peer
//   at a time (over a direct connection) to dial us back on our global
//   listen addresses and on the global addresses peers in more than one IP
//   group observed for us (see ObservedAddresses, probe_candidates), and
//   keeps our NAT status (see Reachability), asking servers of further IP
//   groups in the same round until the status is settled. On
//   Public(address) the swarm gets address as a confirmed external address;
//   it loses it when the status moves on.
// - server: answers such requests, dialling the requester back on fresh
//   connections of its own, only on its observed IP (see DialBackPolicy).
//
// Every call must be made on the swarm's executor.
class Autonat : public Behaviour {
 public:
  using Event = autonat::Event;

  // swarm must outlive this member.
  Autonat(Swarm& swarm, Config config = {});
  ~Autonat() override;
  Autonat(const Autonat&) = delete;
  Autonat& operator=(const Autonat&) = delete;

  std::optional<Event> poll() { return events_.poll(); }

  const NatStatus& status() const { return reach_.status(); }
  int confidence() const { return reach_.confidence(); }

  // Behaviour.
  std::vector<std::string> inbound_protocols() const override { return {std::string(kProtocolId)}; }
  void on_inbound_stream(const ConnectionInfo& conn, const std::string& protocol,
                         std::shared_ptr<AsyncStream> stream) override;
  void on_connection_established(const ConnectionInfo& conn) override;
  void on_connection_closed(const ConnectionInfo& conn) override;
  void on_dial_error(ConnectionId connection, const std::string& error) override;
  void on_new_external_address_candidate(const Multiaddr& address, const Multiaddr& observer) override;

 private:
  struct DialBack;

  asio::awaitable<void> probe_loop(std::shared_ptr<bool> alive);
  // One round: servers are asked in turn until one gives an answer.
  asio::awaitable<void> probe_round(std::shared_ptr<bool> alive);
  asio::awaitable<events::OutboundProbe> probe(std::shared_ptr<bool> alive, ConnectionId connection, PeerId server,
                                               std::vector<Multiaddr> addrs);
  asio::awaitable<void> serve(std::shared_ptr<bool> alive, ConnectionInfo conn, std::shared_ptr<AsyncStream> stream);
  asio::awaitable<DialResponse> dial_back(std::shared_ptr<bool> alive, std::vector<Multiaddr> addrs);
  void apply(const StatusChange& change);

  Swarm& swarm_;
  Config config_;
  EventQueue<Event> events_;
  Reachability reach_;
  DialBackPolicy policy_;
  // Direct (not relayed) connections, the ones probes go over, with the
  // IP group of the peer's end.
  struct Direct {
    PeerId peer;
    IpGroup group;
  };
  std::map<ConnectionId, Direct> direct_;
  // Dial-backs in flight, by the connection id of each of their dials.
  std::map<ConnectionId, std::shared_ptr<DialBack>> dial_backs_;
  ObservedAddresses observed_;
  std::shared_ptr<bool> alive_;
};

}  // namespace kovra::p2p::autonat
