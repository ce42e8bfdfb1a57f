/*
 * Assembles the node's network side and turns what its protocols report into one stream of events.
 * build_swarm drives start-up: constructing NodeSwarm registers the protocol members with the
 * swarm, then mDNS is attached, the gossip topics are subscribed and the listeners are opened.
 * That order means members and topics are in place before a peer can connect. Afterwards poll
 * hands out events one at a time, each tagged with the slot of the member it came from.
 */
#include "main/node_behaviour.h"

#include <algorithm>
#include <cctype>

#include "main/events/inbound_request_rates.h"
#include "main/events/node_topics.h"

namespace kovra::daemon {

namespace {

// Wraps a member's event in the variant alternative with index I. The alternative is chosen by
// position and not by type, so Slot and the Event variant must list the members in the same order.
template <std::size_t I, typename M>
std::optional<NodeBehaviour::Event> take(M& member) {
  if (auto e = member.poll()) return NodeBehaviour::Event(std::in_place_index<I>, std::move(*e));
  return std::nullopt;
}

}  // namespace

p2p::request_response::Config request_response_config(std::string_view protocol_id) {
  p2p::request_response::Config c;
  c.protocol_id = std::string(protocol_id);
  // Requests may take up to 1 MiB and responses up to 10 MiB. Only the protocol id and the inbound
  // rates differ between the four protocols.
  c.max_request_size = 1'048'576;
  c.max_response_size = 10'485'760;
  c.timeout = std::chrono::seconds(10);
  c.max_concurrent_streams = 100;
  c.inbound_rates = events::inbound_request_rates(protocol_id);
  return c;
}

// The members are built in the order the header declares them, whatever the order written here.
// relay_client and mdns are not in this list and start out null: the body fills the first outside
// relay mode, and attach_mdns the second.
NodeBehaviour::NodeBehaviour(p2p::Swarm& swarm, const p2p::Ed25519Keypair& keypair,
                             const SwarmOptions& options)
    : gossipsub(swarm, keypair, p2p::gossipsub::Config{}),
      kademlia(swarm, p2p::kad::Config{}),
      handshake(swarm, request_response_config(events::kHandshakeProtocol)),
      verify(swarm, request_response_config(events::kVerifyProtocol)),
      control(swarm, request_response_config(events::kControlProtocol)),
      ledger_sync(swarm, request_response_config(events::kLedgerSyncProtocol)),
      relay_server(options.relay_mode ? std::make_unique<p2p::relay::RelayServer>(swarm) : nullptr),
      dcutr(options.nat_traversal && !options.relay_mode ? std::make_unique<p2p::dcutr::Dcutr>(swarm) : nullptr),
      autonat(swarm, p2p::autonat::Config{}),
      identify(swarm, p2p::identify::Config{}),
      ping(swarm, p2p::ping::Config{}) {
  swarm.add_behaviour(gossipsub);
  swarm.add_behaviour(kademlia);
  // Without relay mode the node only asks; it does not serve the DHT. In
  // relay mode it serves once AutoNAT has confirmed an external address
  // (the swarm tells Kademlia), and stops when that address is lost.
  if (!options.relay_mode) kademlia.set_mode(p2p::kad::Mode::kClient);
  else kademlia.set_mode(std::nullopt);
  swarm.add_behaviour(handshake);
  swarm.add_behaviour(verify);
  swarm.add_behaviour(control);
  swarm.add_behaviour(ledger_sync);
  if (relay_server) swarm.add_behaviour(*relay_server);
  // The relay client's transport is always in the stack; in relay mode its
  // member is dropped, and with it the node neither dials through relays
  // nor takes circuits from them.
  auto relay_pair = p2p::relay::make_relay_client(swarm);
  swarm.add_transport(std::move(relay_pair.transport));
  if (!options.relay_mode) {
    relay_client = std::move(relay_pair.behaviour);
    swarm.add_behaviour(*relay_client);
  }
  if (dcutr) swarm.add_behaviour(*dcutr);
  swarm.add_behaviour(autonat);
  swarm.add_behaviour(identify);
  swarm.add_behaviour(ping);
}

// Returns at the first member that has an event, so one call yields at most one. The next call
// starts again from gossipsub, and an empty result means that no member had anything ready. The
// members that depend on the options are null when absent and are checked before use.
std::optional<NodeBehaviour::Event> NodeBehaviour::poll() {
  if (auto e = take<kGossipsub>(gossipsub)) return e;
  if (auto e = take<kKademlia>(kademlia)) return e;
  if (auto e = take<kHandshake>(handshake)) return e;
  if (auto e = take<kVerify>(verify)) return e;
  if (auto e = take<kControl>(control)) return e;
  if (auto e = take<kLedgerSync>(ledger_sync)) return e;
  if (relay_server) {
    if (auto e = take<kRelayServer>(*relay_server)) return e;
  }
  if (relay_client) {
    if (auto e = take<kRelayClient>(*relay_client)) return e;
  }
  if (dcutr) {
    if (auto e = take<kDcutr>(*dcutr)) return e;
  }
  if (auto e = take<kAutonat>(autonat)) return e;
  if (auto e = take<kIdentify>(identify)) return e;
  if (auto e = take<kPing>(ping)) return e;
  if (mdns) {
    if (auto e = take<kMdns>(*mdns)) return e;
  }
  return std::nullopt;
}

// Takes ownership first and registers through the field, because the parameter is empty after the
// move. Call it once: a second call would destroy the member registered by the first.
void NodeBehaviour::attach_mdns(p2p::Swarm& swarm, std::unique_ptr<p2p::mdns::Mdns> member) {
  mdns = std::move(member);
  swarm.add_behaviour(*mdns);
}

bool mdns_enabled(const std::optional<std::string>& kovra_mdns) {
  if (!kovra_mdns) return true;
  std::string v = *kovra_mdns;
  // The cast to unsigned char matters: std::tolower is undefined for negative values, which a
  // plain char can hold. "Off" becomes "off" and disables mDNS, while "no" matches nothing below
  // and leaves it on.
  std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return !(v == "off" || v == "0" || v == "false");
}

// The keypair is passed to the swarm without a move because the behaviour still needs it
// afterwards. The swarm is declared before the behaviour, so it exists when the members register
// with it.
NodeSwarm::NodeSwarm(boost::asio::any_io_executor ex, p2p::Ed25519Keypair keypair, const SwarmOptions& options)
    : swarm(std::move(ex), keypair, p2p::SwarmConfig{}), behaviour(swarm, keypair, options) {}

std::vector<std::string> listen_address_texts(uint16_t tcp_port, uint16_t webrtc_port, uint16_t quic_port) {
  // The sum is taken in a wider type and wrapped to stay a valid port number: 4001 gives 4101, and
  // 65500 gives 65600 % 65536 = 64.
  const unsigned ws_port = (static_cast<unsigned>(tcp_port) + 100u) % 65536u;
  return {"/ip4/0.0.0.0/tcp/" + std::to_string(tcp_port), "/ip4/0.0.0.0/tcp/" + std::to_string(ws_port) + "/ws",
          "/ip4/0.0.0.0/udp/" + std::to_string(webrtc_port) + "/webrtc-direct",
          "/ip4/0.0.0.0/udp/" + std::to_string(quic_port) + "/quic-v1"};
}

Result<std::unique_ptr<NodeSwarm>> build_swarm(boost::asio::any_io_executor ex, p2p::Ed25519Keypair keypair,
                                               const SwarmOptions& options) {
  // The peer id is derived here because the next line moves the keypair away.
  const p2p::PeerId local = p2p::PeerId::from_public_key(keypair.public_key());
  auto node = std::make_unique<NodeSwarm>(ex, std::move(keypair), options);
  if (options.mdns) {
    p2p::Swarm& swarm = node->swarm;
    Result<std::unique_ptr<p2p::mdns::Mdns>> mdns =
        p2p::mdns::Mdns::create(ex, swarm.waker(), local, [&swarm] { return swarm.listen_addresses(); });
    if (!mdns.ok()) return mdns.error().context("failed to start mDNS discovery");
    node->behaviour.attach_mdns(swarm, std::move(mdns).value());
  }
  events::NodeTopics topics;
  for (std::string_view topic : topics.in_order()) {
    // A topic subscribed twice is the only refusal the router has.
    if (!node->behaviour.gossipsub.subscribe(std::string(topic))) {
      return Error("failed to subscribe to gossip topic " + std::string(topic));
    }
  }
  // The first address that fails ends start-up. Returning the error destroys node, and with it the
  // swarm and whatever was set up before.
  for (const std::string& text : listen_address_texts(options.tcp_port, options.webrtc_port, options.quic_port)) {
    Result<p2p::Multiaddr> addr = p2p::Multiaddr::parse(text);
    if (!addr.ok()) return addr.error().context("invalid listen address " + text);
    Result<p2p::ListenerId> listening = node->swarm.listen(addr.value());
    if (!listening.ok()) return listening.error().context("failed to listen on " + text);
  }
  return node;
}

}  // namespace kovra::daemon
