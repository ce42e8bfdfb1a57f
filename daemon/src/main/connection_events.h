#pragma once

#include <filesystem>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api/app_state.h"
#include "main/events/loop_state.h"
#include "main/swarm_network.h"
#include "p2p/swarm/types.h"
#include "runtime/blocking_pool.h"

// What the node does when connections open and close and listeners report
// addresses: the connected-peer records, the known-peer list with
// known_peers.json, and the node's own address record with topology.json.
namespace kovra::daemon {

struct PeerFilePaths {
  std::filesystem::path known_peers;
  std::filesystem::path topology;
};

// Everything the connection handlers touch; all of it outlives the call.
struct ConnectionContext {
  api::AppState& state;
  SwarmNetwork& network;
  events::LoopState& loop;
  const PeerFilePaths& paths;
  runtime::BlockingPool& blocking;
};

// Turns away blackholed scouts; otherwise records the peer, learns the
// address when the node dialled it, saves known_peers.json and opens the
// handshake ("PING").
boost::asio::awaitable<void> on_connection_established(ConnectionContext& ctx,
                                                       const p2p::swarm_event::ConnectionEstablished& e);

// Logs the close; the peer record goes only with the peer's last connection.
boost::asio::awaitable<void> on_connection_closed(ConnectionContext& ctx, const p2p::swarm_event::ConnectionClosed& e);

void on_outgoing_connection_error(const p2p::swarm_event::OutgoingConnectionError& e);

// Lists the address in the node's record, fills its transport slot and
// saves topology.json.
boost::asio::awaitable<void> on_new_listen_addr(ConnectionContext& ctx, const p2p::swarm_event::NewListenAddr& e);

// Makes the listen addresses a peer announced through identify its entry
// in the known-peer list (each with /p2p/<peer>): the address the node
// dialled it at, then those announced that the node can dial, at most
// kMaxKnownAddrsPerPeer, replacing what the peer announced before. Saves
// known_peers.json when the list changed.
boost::asio::awaitable<void> learn_identified_addrs(ConnectionContext& ctx, const p2p::PeerId& peer,
                                                    const std::vector<p2p::Multiaddr>& addrs);

// The endpoint as the connection log shows it.
std::string endpoint_debug_text(const p2p::ConnectedPoint& endpoint);

}  // namespace kovra::daemon
