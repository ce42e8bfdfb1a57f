#pragma once

#include <boost/asio/any_io_executor.hpp>

#include "api/app_state.h"
#include "main/events/loop_state.h"
#include "main/events/node_network.h"
#include "node/signing_key.h"

namespace kovra::events {

// What every handler works with. All four outlive the handler call; the
// handlers run one at a time on the event loop's task.
struct EventContext {
  api::AppState& state;
  NodeNetwork& network;
  LoopState& loop;
  // Signs the node's own credit transactions.
  const node::NodeSigningKey& key;
  // Where tasks the handlers start and do not wait for run: the node's
  // multi-threaded runtime, not the loop's strand.
  boost::asio::any_io_executor runtime;
};

}  // namespace kovra::events
