#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "main/events/node_network.h"
#include "main/node_behaviour.h"

namespace kovra::daemon {

// True when a DNS component of the address names a host under .invalid.
bool names_invalid_host(const p2p::Multiaddr& address);

// The handlers' view of the network, over the node's real swarm. Every call
// is made on the event loop's task (the swarm's strand).
class SwarmNetwork : public events::NodeNetwork {
 public:
  explicit SwarmNetwork(NodeSwarm& node) : node_(node) {}

  const p2p::PeerId& local_peer_id() const override { return node_.swarm.local_peer_id(); }
  Result<std::string> publish(std::string_view topic, std::string_view data) override;
  // Refuses host names under .invalid without resolving them: such a name
  // never resolves, and asking the system resolver would send a query off
  // the machine for nothing.
  Status dial(const p2p::Multiaddr& address) override;

  void kademlia_add_address(const p2p::PeerId& peer, const p2p::Multiaddr& address) override;
  Result<events::QueryId> kademlia_bootstrap() override;
  Result<events::QueryId> kademlia_start_providing(std::string_view key) override;
  events::QueryId kademlia_get_providers(std::string_view key) override;

  Status answer_handshake(const events::ResponseChannel& channel, const wire::HandshakeMessage& response) override;
  Status answer_control(const events::ResponseChannel& channel, const std::string& response) override;
  Status answer_ledger_sync(const events::ResponseChannel& channel,
                            const ledger::LedgerSyncResponse& response) override;

  // What the connection handling and the maintenance tick use besides.
  events::RequestId send_handshake(const p2p::PeerId& peer, const wire::HandshakeMessage& request);
  events::RequestId send_ledger_sync(const p2p::PeerId& peer, const ledger::LedgerSyncRequest& request);
  void disconnect(const p2p::PeerId& peer) { node_.swarm.disconnect(peer); }
  bool can_dial(const p2p::Multiaddr& address) const { return node_.swarm.can_dial(address); }
  // The addresses of the node's open connections to peer that it dialled.
  std::vector<p2p::Multiaddr> dialled_addresses(const p2p::PeerId& peer) const;
  bool is_connected(const p2p::PeerId& peer) const { return node_.swarm.is_connected(peer); }

  // Wraps a member's response channel for the handlers, and back.
  static events::ResponseChannel wrap(std::shared_ptr<p2p::request_response::ResponseChannel> channel);
  static p2p::request_response::ResponseChannel* unwrap(const events::ResponseChannel& channel);

 private:
  NodeSwarm& node_;
};

}  // namespace kovra::daemon
