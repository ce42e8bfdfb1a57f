#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "ledger/sync/sync_messages.h"
#include "main/events/node_events.h"
#include "p2p/core/multiaddr.h"
#include "p2p/core/peer_id.h"
#include "wire/cbor/records/handshake_message.h"

namespace kovra::events {

// The swarm operations the event handlers use. The event loop implements it
// over the real swarm; every call is made on the loop's task and returns
// without waiting for the network (results come back as events).
class NodeNetwork {
 public:
  virtual ~NodeNetwork() = default;

  virtual const p2p::PeerId& local_peer_id() const = 0;

  // Publishes data on a subscribed topic, signed by the node key. Returns
  // the message id, or the router's refusal (no peer to send to, too large).
  virtual Result<std::string> publish(std::string_view topic, std::string_view data) = 0;

  // Starts a dial; an error when the swarm refuses it at once.
  virtual Status dial(const p2p::Multiaddr& address) = 0;

  // Kademlia: adds an address of a peer to the routing table (outcome not
  // reported); starts a bootstrap (fails at once with an empty routing
  // table); starts providing a record key (fails at once when the local
  // store refuses it); starts a provider lookup.
  virtual void kademlia_add_address(const p2p::PeerId& peer, const p2p::Multiaddr& address) = 0;
  virtual Result<QueryId> kademlia_bootstrap() = 0;
  virtual Result<QueryId> kademlia_start_providing(std::string_view key) = 0;
  virtual QueryId kademlia_get_providers(std::string_view key) = 0;

  // Answers an inbound request through the channel it arrived with; an
  // error when the channel is no longer open (peer gone, timed out).
  virtual Status answer_handshake(const ResponseChannel& channel, const wire::HandshakeMessage& response) = 0;
  virtual Status answer_control(const ResponseChannel& channel, const std::string& response) = 0;
  virtual Status answer_ledger_sync(const ResponseChannel& channel, const ledger::LedgerSyncResponse& response) = 0;
};

}  // namespace kovra::events
