#pragma once

#include <chrono>
#include <optional>
#include <random>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "api/app_state.h"
#include "main/connection_events.h"
#include "main/events/event_context.h"
#include "main/events/loop_state.h"
#include "main/events/node_topics.h"
#include "main/node_behaviour.h"
#include "main/swarm_network.h"
#include "node/signing_key.h"
#include "runtime/blocking_pool.h"

namespace kovra::daemon {

struct EventLoopConfig {
  // The maintenance tick's period; at least one second.
  std::chrono::seconds reconnect_period{20};
  PeerFilePaths paths;
  node::NodeSigningKey key;
  // The node's multi-threaded executor, for tasks the loop starts and does
  // not wait for.
  boost::asio::any_io_executor runtime;
};

// The node's one owner of the swarm. Each iteration takes one item from
// the first ready of five sources, polled from a random start so that no
// busy source starves the others: the maintenance tick, the work-request,
// pipeline-forward and browser forward-result channels, and the swarm.
// Everything runs on the swarm's strand; the loop, the channel pumps and
// the tick timer never run at the same time.
class EventLoop {
 public:
  EventLoop(api::AppState state, NodeSwarm& node, events::NodeTopics topics, api::EventLoopReceivers receivers,
            runtime::BlockingPool& blocking, EventLoopConfig config);
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Joins the network: dials the bootstrap entries, seeds and bootstraps
  // the DHT and starts providing the local layer record.
  void bootstrap(const std::vector<std::string>& entries);

  // Runs until the process ends. Call on the swarm's executor.
  boost::asio::awaitable<void> run();

  // The maintenance tick: re-dial known peers, announce the local layer
  // range when due, look up the next layer's hosts, drop expired races,
  // write the ledger snapshot when due, and ask every connected peer for
  // the ledger transactions after our head.
  boost::asio::awaitable<void> on_reconnect_tick();

  SwarmNetwork& network() { return network_; }
  events::LoopState& loop_state() { return loop_; }

 private:
  // One channel's next item, taken out by its pump and waiting for the loop.
  template <typename T>
  struct Slot {
    std::optional<T> item;
    bool closed = false;
    std::unique_ptr<p2p::Signal> taken;
  };

  template <typename T>
  boost::asio::awaitable<void> pump(runtime::ChannelReceiver<T>& rx, Slot<T>& slot);
  boost::asio::awaitable<void> tick_timer();
  boost::asio::awaitable<bool> try_branch(int branch);
  boost::asio::awaitable<void> handle_swarm_event(p2p::SwarmEvent e);
  boost::asio::awaitable<void> handle_behaviour_event(NodeBehaviour::Event e);
  boost::asio::awaitable<void> handle_request_response_event(NodeBehaviour::Event e);

  template <typename T>
  std::optional<T> take(Slot<T>& slot) {
    if (!slot.item) return std::nullopt;
    std::optional<T> out = std::move(slot.item);
    slot.item.reset();
    slot.taken->notify();
    return out;
  }

  api::AppState state_;
  NodeSwarm& node_;
  events::NodeTopics topics_;
  api::EventLoopReceivers receivers_;
  runtime::BlockingPool& blocking_;
  EventLoopConfig config_;
  SwarmNetwork network_;
  events::LoopState loop_;
  ConnectionContext connections_;
  events::EventContext handlers_;

  Slot<wire::WorkRequest> work_;
  Slot<wire::PipelineForwardRequest> pipeline_;
  Slot<network::ForwardPassActivation> forward_result_;

  std::chrono::steady_clock::time_point next_tick_;
  boost::asio::steady_timer tick_timer_;
  p2p::Signal tick_taken_;

  u128 next_announce_at_ms_ = 0;
  u128 next_snapshot_at_ms_ = 0;
  std::mt19937 rng_;
};

}  // namespace kovra::daemon
