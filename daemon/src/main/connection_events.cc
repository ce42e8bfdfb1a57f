/*
 * Keeps the node's shared records in step with its connections and listeners: which peers are
 * connected, which addresses are worth dialling again, and where the node itself listens. The
 * coroutines lock one record of ctx.state at a time and change it under that lock. When a change
 * must reach disk, the write runs on the blocking pool and is awaited with the record's lock still
 * held, so writes of the same file follow the order of the changes.
 */
#include "main/connection_events.h"

#include <algorithm>

#include "api/scout_records.h"
#include "core/clock.h"
#include "core/log.h"
#include "main/log_target.h"
#include "main/peer_files.h"

namespace kovra::daemon {

namespace {

// Writes the known-peer list on the blocking pool; a failed write is left
// for the next one (the list in memory is whole).
boost::asio::awaitable<void> save_known_peers(ConnectionContext& ctx, std::vector<std::string> list) {
  // The job owns its path and its list, so the pool thread reads nothing that other handlers may
  // be changing.
  auto job = [path = ctx.paths.known_peers, list = std::move(list)] { return write_known_peers_file(path, list); };
  Status written = co_await ctx.blocking.run(std::move(job));
  (void)written;
}

}  // namespace

std::string endpoint_debug_text(const p2p::ConnectedPoint& endpoint) {
  if (endpoint.dialer) return "Dialer { address: \"" + endpoint.address.to_string() + "\" }";
  return "Listener { local_addr: \"" + endpoint.local_addr.to_string() + "\", send_back_addr: \"" +
         endpoint.send_back_addr.to_string() + "\" }";
}

boost::asio::awaitable<void> on_connection_established(ConnectionContext& ctx,
                                                       const p2p::swarm_event::ConnectionEstablished& e) {
  const std::string key = e.peer.to_base58();
  // The answer is copied out so that the scouts lock is released before the peer is disconnected
  // or the peers lock is taken.
  bool blackholed = false;
  {
    auto scouts = co_await ctx.state.scouts->lock();
    blackholed = api::is_scout_blackholed(*scouts, key);
  }
  if (blackholed) {
    log::warn(kTarget, "rejecting blackholed peer at transport layer", {{"peer_id", key}});
    ctx.network.disconnect(e.peer);
    // Leaving here means a rejected peer gets no record, no known address and no handshake.
    co_return;
  }
  log::info(kTarget, "peer connected", {{"peer_id", key}, {"endpoint", endpoint_debug_text(e.endpoint)}});

  const std::string remote = e.endpoint.remote_address().to_string();
  // One clock reading fills both time fields, so they start out equal.
  const u128 now = now_ms();
  {
    auto peers = co_await ctx.state.peers->lock();
    (*peers)[key] = wire::ConnectedPeer{key, now, now, {remote}, false, 0};
  }
  // Only an address we dialled is one the peer can be reached at again; an
  // inbound connection's send-back port is the peer's ephemeral one.
  if (e.endpoint.dialer) {
    // With the peer's id the tick can tell the address is already connected.
    std::string addr = remote;
    // An address ending in /tcp/4001 becomes one ending in /tcp/4001/p2p/<key>; one that already
    // names a peer is kept as it is.
    if (addr.find("/p2p/") == std::string::npos) addr += "/p2p/" + key;
    auto known = co_await ctx.state.known_peers->lock();
    remember_known_peer(*known, addr);
    std::vector<std::string> copy = *known;
    co_await save_known_peers(ctx, std::move(copy));
  }
  // Nothing is awaited between sending and storing the id, so this coroutine cannot be suspended
  // with the request out and its id still unknown.
  events::RequestId id = ctx.network.send_handshake(e.peer, wire::HandshakeMessage{"PING", now_ms()});
  ctx.loop.pending_handshakes.insert_or_assign(id, e.peer);
}

boost::asio::awaitable<void> on_connection_closed(ConnectionContext& ctx, const p2p::swarm_event::ConnectionClosed& e) {
  const std::string key = e.peer.to_base58();
  log::info(kTarget, "peer disconnected", {{"peer_id", key}});
  // The count is of connections still open. With two open, closing the first leaves 1 and the
  // record stays; closing the second leaves 0 and it goes.
  if (e.num_established > 0) co_return;
  auto peers = co_await ctx.state.peers->lock();
  peers->erase(key);
}

// The peer is optional in this event; without one the log shows None.
void on_outgoing_connection_error(const p2p::swarm_event::OutgoingConnectionError& e) {
  std::string peer = e.peer ? "Some(PeerId(\"" + e.peer->to_base58() + "\"))" : "None";
  log::warn(kTarget, "outgoing connection error", {{"peer_id", peer}, {"error", e.error}});
}

boost::asio::awaitable<void> on_new_listen_addr(ConnectionContext& ctx, const p2p::swarm_event::NewListenAddr& e) {
  const std::string text = e.address.to_string();
  log::info(kTarget, "listening on", {{"address", text}});
  auto topology = co_await ctx.state.topology->lock();
  bool listed = false;
  // A listener may report the same address again; it is listed once.
  for (const std::string& a : topology->listen_addrs) listed = listed || a == text;
  if (!listed) topology->listen_addrs.push_back(text);
  const std::string with_peer = text + "/p2p/" + topology->kovra_peer_id;
  // A later address with the same marker replaces the earlier one in its slot, while listen_addrs
  // keeps both.
  if (text.find("/ws") != std::string::npos) topology->kovra_ws_multiaddr = with_peer;
  if (text.find("/webrtc-direct/") != std::string::npos) topology->kovra_webrtc_multiaddr = with_peer;
  if (text.find("/quic-v1") != std::string::npos) topology->kovra_quic_multiaddr = with_peer;
  json::JsonValue document = build_topology_document(*topology, ctx.state.public_host, ctx.state.tcp_port,
                                                     ctx.state.webrtc_port, ctx.state.quic_port);
  auto job = [path = ctx.paths.topology, document = std::move(document)] {
    return write_topology_file(path, document);
  };
  Status written = co_await ctx.blocking.run(std::move(job));
  (void)written;
}

boost::asio::awaitable<void> learn_identified_addrs(ConnectionContext& ctx, const p2p::PeerId& peer,
                                                    const std::vector<p2p::Multiaddr>& addrs) {
  const std::string suffix = "/p2p/" + peer.to_base58();
  // Where the node reached the peer stays known whatever the peer says;
  // of the rest only addresses the node can dial count.
  std::vector<std::string> wanted;
  // Any peer id is stripped and the suffix added before comparing, so an address given with and
  // without /p2p/ counts once. The order of calls is the order of the list, with dialled addresses
  // first.
  auto want = [&](const p2p::Multiaddr& a) {
    std::string text = a.without_peer_id().to_string() + suffix;
    if (std::find(wanted.begin(), wanted.end(), text) == wanted.end()) wanted.push_back(std::move(text));
  };
  for (const p2p::Multiaddr& a : ctx.network.dialled_addresses(peer)) want(a);
  for (const p2p::Multiaddr& a : addrs) {
    // An address that names another peer is skipped; one that names none is taken as this peer's.
    if (auto id = a.peer_id(); id && *id != peer) continue;
    if (ctx.network.can_dial(a)) want(a);
  }
  auto known = co_await ctx.state.known_peers->lock();
  // False means the list is as it was, so there is nothing to write.
  if (!replace_known_peer_addrs(*known, suffix, wanted)) co_return;
  std::vector<std::string> copy = *known;
  co_await save_known_peers(ctx, std::move(copy));
}

}  // namespace kovra::daemon
