#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/error.h"
#include "main/node_codecs.h"
#include "p2p/autonat/autonat.h"
#include "p2p/core/keys.h"
#include "p2p/dcutr/dcutr.h"
#include "p2p/gossipsub/gossipsub.h"
#include "p2p/identify/identify.h"
#include "p2p/kad/kademlia.h"
#include "p2p/mdns/mdns.h"
#include "p2p/ping/ping.h"
#include "p2p/relay/relay_client.h"
#include "p2p/relay/relay_server.h"
#include "p2p/request_response/request_response.h"
#include "p2p/swarm/swarm.h"

// The protocol bundle the node's swarm runs, and the swarm that carries it.
namespace kovra::daemon {

using HandshakeMember = p2p::request_response::RequestResponse<HandshakeCodec>;
using VerifyMember = p2p::request_response::RequestResponse<VerifyCodec>;
using ControlMember = p2p::request_response::RequestResponse<ControlCodec>;
using LedgerSyncMember = p2p::request_response::RequestResponse<LedgerSyncCodec>;

// The start-up options that shape the bundle and its listeners.
struct SwarmOptions {
  uint16_t tcp_port = 4001;
  uint16_t webrtc_port = 9090;
  uint16_t quic_port = 9092;
  bool relay_mode = false;
  bool nat_traversal = true;
  // Local-network discovery; KOVRA_MDNS=off leaves it out (see mdns_enabled).
  bool mdns = true;
};

// Whether the operator switch KOVRA_MDNS (read once at start-up) keeps mDNS
// on: "off", "0" and "false" (any case) turn it off; anything else, or the
// variable unset, leaves it on. Nodes on a shared host or under test use
// it so that nothing is multicast off the machine.
bool mdns_enabled(const std::optional<std::string>& kovra_mdns);

// The members, in the order they are consulted: when several have an event
// ready, the earlier one's comes first. The circuit relay server is present
// only in relay mode, the circuit relay client only without it; hole
// punching only with NAT traversal and without relay mode.
class NodeBehaviour {
 public:
  NodeBehaviour(p2p::Swarm& swarm, const p2p::Ed25519Keypair& keypair, const SwarmOptions& options);
  NodeBehaviour(const NodeBehaviour&) = delete;
  NodeBehaviour& operator=(const NodeBehaviour&) = delete;

  p2p::gossipsub::Gossipsub gossipsub;
  p2p::kad::Kademlia kademlia;
  HandshakeMember handshake;
  VerifyMember verify;
  ControlMember control;
  LedgerSyncMember ledger_sync;
  // Present only with relay_mode: the node then relays circuits for others.
  std::unique_ptr<p2p::relay::RelayServer> relay_server;
  // Present only without relay_mode: it dials through relays (its
  // transport is in the swarm either way, inert without it) and takes the
  // circuits relays bring. It never reserves a slot on a relay, since the
  // node does not listen on relayed addresses.
  std::unique_ptr<p2p::relay::RelayClient> relay_client;
  // Upgrades relayed connections to direct ones; see SwarmOptions.
  std::unique_ptr<p2p::dcutr::Dcutr> dcutr;
  // Probes whether peers reach us and serves such probes for them; its
  // confirmed address makes Kademlia a server in relay mode.
  p2p::autonat::Autonat autonat;
  p2p::identify::Identify identify;
  p2p::ping::Ping ping;
  // Absent when switched off; set once by build_swarm, before any listener.
  std::unique_ptr<p2p::mdns::Mdns> mdns;

  using Event = std::variant<p2p::gossipsub::Event, p2p::kad::Event, HandshakeMember::Event, VerifyMember::Event, ControlMember::Event,
                             LedgerSyncMember::Event, p2p::relay::Event, p2p::relay::ClientEvent, p2p::dcutr::Event,
                             p2p::autonat::Event, p2p::identify::Event, p2p::ping::Event, p2p::mdns::Event>;
  enum Slot : std::size_t {
    kGossipsub,
    kKademlia,
    kHandshake,
    kVerify,
    kControl,
    kLedgerSync,
    kRelayServer,
    kRelayClient,
    kDcutr,
    kAutonat,
    kIdentify,
    kPing,
    kMdns
  };

  // Adds the mDNS member last, after the members above.
  void attach_mdns(p2p::Swarm& swarm, std::unique_ptr<p2p::mdns::Mdns> member);

  // The first ready member's next event, in declaration order.
  std::optional<Event> poll();
};

// The swarm with its behaviour; the swarm outlives its members.
struct NodeSwarm {
  NodeSwarm(boost::asio::any_io_executor ex, p2p::Ed25519Keypair keypair, const SwarmOptions& options);
  p2p::Swarm swarm;
  NodeBehaviour behaviour;
};

// The request-response settings every one of the four protocols shares,
// with the rates at which each serves one source (inbound_request_rates).
p2p::request_response::Config request_response_config(std::string_view protocol_id);

// The listen addresses in the order they are opened: TCP on tcp_port
// ("/ip4/0.0.0.0/tcp/N"), WebSocket ("/ip4/0.0.0.0/tcp/(N+100 mod
// 65536)/ws"), WebRTC-direct ("/ip4/0.0.0.0/udp/W/webrtc-direct") and
// QUIC ("/ip4/0.0.0.0/udp/Q/quic-v1").
std::vector<std::string> listen_address_texts(uint16_t tcp_port, uint16_t webrtc_port, uint16_t quic_port);

// Builds the swarm (with mDNS unless switched off) and opens the listeners
// in order (TCP, WebSocket, WebRTC-direct, QUIC). An mDNS socket that
// cannot be opened, a failed subscription or a listener that cannot be
// bound is an error; a QUIC port equal to the WebRTC-direct port is one
// such, since the WebRTC-direct listener holds it by then.
Result<std::unique_ptr<NodeSwarm>> build_swarm(boost::asio::any_io_executor ex, p2p::Ed25519Keypair keypair,
                                               const SwarmOptions& options);

}  // namespace kovra::daemon
