#pragma once

#include <boost/asio/awaitable.hpp>

#include "api/app_state.h"
#include "api/http/request.h"

namespace kovra::api {

// GET "/layers/next"?current_layer=N[&model_id=M][&limit=K]: the hosts of
// layer N + 1 (saturating) of model M (absent: the node's model; the empty
// text counts as given), best first:
//   {"count","current_layer","model_id","next_layer","ok":true,"peers":[...]}
// K defaults to 3 and is clamped to 1..16. The directory cut (the K
// smallest peer ids) comes before the ranking, so a host beyond them is
// never returned whatever its score. Prunes expired announcements; takes
// layer_hosts, node_registry and reputation one after another, never two
// at once, copies out of the last two only the records of those (at most
// 16) hosts, and ranks with no lock held. A request's cost does not grow
// with the size of the registry, the reputation map or the directory.
boost::asio::awaitable<http::Reply> layers_next_handler(const AppState& state, http::Request& request);

}  // namespace kovra::api
