#pragma once

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "api/app_state.h"
#include "node/signing_key.h"

namespace kovra::daemon {

// Puts the node into its own registry and keeps its entry fresh, for the
// life of the process. Once at start: a registration signed with nonce 1,
// checked like a remote node's (signature, then the nonce guard), entered
// with zero figures and the line "signed registration accepted for <key>"
// in the node log. Then every heartbeat interval (measured from the end of
// one cycle; an interval of 0 counts as 1 s, so the loop never spins): a
// heartbeat with the work queue's length, the latency cell and the uptime,
// signed with the next nonce. Every signing uses up a nonce, accepted or
// not, and the counter stops at 2^64 - 1. Refusals are silent: nothing is
// logged, counted or credited.
boost::asio::awaitable<void> self_registration_loop(api::AppState state, node::NodeSigningKey key);

}  // namespace kovra::daemon
