#pragma once

#include <boost/asio/awaitable.hpp>

#include "api/app_state.h"
#include "api/http/request.h"

// The node's read-only status routes: health, connectivity, topology and
// peers. None reads a query or a body, changes state or has an error
// answer; each answers an object with sorted keys.
namespace kovra::api {

// GET "/health", "/v1/system/health": identity, peer counts, uptime,
// addresses, settings, load figures, whether an engine is loaded and
// BITNET_MODEL (read on every request). Holds the topology, peer map,
// known-peer and browser-session locks together, taken in that order.
// The engine lock is not taken: start-up records a loaded engine in
// AppState::engine_loaded, so a running generation never stalls the reply.
boost::asio::awaitable<http::Reply> health_handler(const AppState& state, http::Request& request);

// GET "/connectivity", "/v1/system/connectivity": reachability flags of
// the topology record with a NAT label and advice; topology lock only.
boost::asio::awaitable<http::Reply> connectivity_handler(const AppState& state, http::Request& request);

// GET "/topology", "/v1/system/topology": the advertised addresses (see
// build_advertised_addrs), reachability flags, settings, load figures and
// ICE servers. Holds the topology, known-peer and ICE-server locks, taken
// in that order.
boost::asio::awaitable<http::Reply> topology_handler(const AppState& state, http::Request& request);

// GET "/peers", "/v1/system/peers": {"count", "peers"}, each peer with
// sorted keys, in the peer map's order. Peer-map lock only.
boost::asio::awaitable<http::Reply> peers_handler(const AppState& state, http::Request& request);

}  // namespace kovra::api
