#pragma once

#include <boost/asio/awaitable.hpp>

#include "api/app_state.h"
#include "api/http/request.h"

// The private-mesh routes: groups of nodes named by an API key, of which
// only the key's SHA-256 is kept. Open routes (the key names a group, it
// grants nothing), every answer "ok": true with sorted keys, each holding
// the registry lock once and for its registry operation only. A body the
// reader refuses gets the standard refusal and the registry is untouched.
namespace kovra::api {

// POST "/private-mesh/register": {"group_count", "ok"}.
boost::asio::awaitable<http::Reply> private_mesh_register_handler(const AppState& state, http::Request& request);

// POST "/private-mesh/deregister": {"group_count", "ok", "removed"}.
boost::asio::awaitable<http::Reply> private_mesh_deregister_handler(const AppState& state, http::Request& request);

// GET "/private-mesh/groups": {"group_count", "groups"}, in map order.
boost::asio::awaitable<http::Reply> private_mesh_groups_handler(const AppState& state, http::Request& request);

// POST "/private-mesh/route": {"ok", "route"}, the route being
// {"decision": "private_nodes", "nodes": [...]} when some of the caller's
// connected peers are members of the key's group, else
// {"decision": "fallback_to_centralized"}.
boost::asio::awaitable<http::Reply> private_mesh_route_handler(const AppState& state, http::Request& request);

}  // namespace kovra::api
