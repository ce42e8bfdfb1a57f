/*
 * Drives the node from one coroutine: run takes one ready piece of work, awaits its handler and
 * then looks again. Its five sources are the reconnect tick, three channels, and the swarm
 * together with its behaviour. Background coroutines wait on the channels and the timer, hand over
 * one item or due time at a time and wake the loop through the swarm's waker. Behaviour events are
 * converted to the handlers' own types before dispatch, while connection events go through as they
 * are. The connection and protocol contexts are built from the same state_, network_ and loop_.
 */
#include "main/event_loop.h"

#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/clock.h"
#include "core/log.h"
#include "main/log_target.h"
#include "ledger/sync/sync_messages.h"
#include "network/layer_announcement.h"
#include "network/layer_host_directory.h"
#include "main/events/dht_events.h"
#include "main/events/gossip_handling.h"
#include "main/events/protocol_events.h"
#include "main/events/request_response_handling.h"
#include "main/events/work_dispatch.h"
#include "node/peer_identity.h"

namespace kovra::daemon {

namespace asio = boost::asio;

namespace {

// Checked only on a reconnect tick, so the real gap is rounded up to a tick. With a 20 s tick, a
// snapshot written at 0 s is followed by one at 40 s, not 30 s.
constexpr u128 kSnapshotPeriodMs = 30000;
constexpr uint64_t kRangeRequestSize = 512;

// A request-response member's event as the handlers see it: the same five
// kinds, with the response channel wrapped.
template <class Out, class In>
typename Out::Event to_handler_event(In in) {
  namespace raw = p2p::request_response::raw;
  // The event is taken by value so that the request, response and channel can be moved out of it.
  return std::visit(
      [](auto&& x) -> typename Out::Event {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, raw::OutboundFailure>) {
          return typename Out::OutboundFailure{x.peer, x.request_id, x.error};
        } else if constexpr (std::is_same_v<X, raw::InboundFailure>) {
          return typename Out::InboundFailure{x.peer, x.request_id, x.error};
        } else if constexpr (std::is_same_v<X, raw::ResponseSent>) {
          // An inbound request is recognised by having a channel member. Whatever matches none of
          // the tests is treated as a response, so a new event kind needs its own branch before
          // the last one.
          return typename Out::ResponseSent{x.peer, x.request_id};
        } else if constexpr (requires { x.channel; }) {
          return typename Out::InboundRequest{x.peer, x.request_id, std::move(x.request),
                                              SwarmNetwork::wrap(std::move(x.channel))};
        } else {
          return typename Out::InboundResponse{x.peer, x.request_id, std::move(x.response)};
        }
      },
      std::move(in));
}

std::string text_of(const p2p::Bytes& b) { return std::string(b.begin(), b.end()); }

// A Kademlia event as the handlers see it.
events::KademliaEvent to_handler_event(p2p::kad::Event e) {
  namespace kad = p2p::kad;
  auto* q = std::get_if<kad::events::OutboundQueryProgressed>(&e);
  // Anything other than query progress is reduced to its text form, which carries no query id.
  if (q == nullptr) return events::KademliaOtherEvent{kad::to_string(e)};
  events::KademliaQueryProgressed out;
  out.id = q->id;
  out.last = q->step.last;
  // The described form is the default, and only a success without an error text replaces it below.
  // A failed provider lookup therefore reaches the handler as OtherQueryResult, not as an empty
  // list of providers.
  out.result = events::OtherQueryResult{kad::to_string(q->result)};
  if (auto* p = std::get_if<kad::result::StartProviding>(&q->result); p && p->error.empty()) {
    out.result = events::StartProvidingOk{text_of(p->key)};
  } else if (auto* g = std::get_if<kad::result::GetProviders>(&q->result); g && g->error.empty()) {
    // A successful step without providers becomes ProvidersFinished. Whether the query is over is
    // carried separately in out.last.
    if (!g->providers.empty()) {
      out.result = events::ProvidersFound{text_of(g->key), g->providers};
    } else {
      out.result = events::ProvidersFinished{};
    }
  }
  return out;
}

// A relay server event as the handlers see it: granted and refused
// reservations by name, the rest only described.
events::RelayServerEvent relay_server_event(const p2p::relay::Event& e) {
  namespace ev = p2p::relay::events;
  if (auto* a = std::get_if<ev::ReservationAccepted>(&e)) return events::RelayReservationAccepted{a->src_peer_id};
  if (auto* d = std::get_if<ev::ReservationDenied>(&e)) return events::RelayReservationDenied{d->src_peer_id};
  if (std::holds_alternative<ev::ReservationTimedOut>(e)) return events::RelayServerOther{"ReservationTimedOut"};
  if (std::holds_alternative<ev::CircuitAccepted>(e)) return events::RelayServerOther{"CircuitReqAccepted"};
  if (std::holds_alternative<ev::CircuitDenied>(e)) return events::RelayServerOther{"CircuitReqDenied"};
  // Reached by whatever the tests above did not match, so a new relay event would be reported
  // under this name until it gets a test of its own.
  return events::RelayServerOther{"CircuitClosed"};
}

events::NatStatus nat_status(const p2p::autonat::NatStatus& s) {
  using Kind = p2p::autonat::NatStatus::Kind;
  switch (s.kind) {
    case Kind::kPublic:
      return events::NatStatus{events::NatStatus::Kind::kPublic, s.address};
    case Kind::kPrivate:
      return events::NatStatus{events::NatStatus::Kind::kPrivate, std::nullopt};
    case Kind::kUnknown:
      break;
  }
  // An unknown status is the default-constructed value. An address is passed on only with a public
  // status.
  return events::NatStatus{};
}

// An AutoNAT event as the handlers see it: status changes, and the probes
// either way as one kind (the handler drops them).
events::AutonatEvent autonat_event(const p2p::autonat::Event& e) {
  if (auto* c = std::get_if<p2p::autonat::events::StatusChanged>(&e)) {
    return events::AutonatStatusChanged{nat_status(c->old_status), nat_status(c->new_status)};
  }
  return events::AutonatProbe{};
}

template <typename T>
void init_slot(T& slot, const asio::any_io_executor& ex) {
  // The signal needs an executor, so it is made in the constructor body. It must exist before pump
  // starts, because pump dereferences it after handing over its first item.
  slot.taken = std::make_unique<p2p::Signal>(ex);
}

}  // namespace

EventLoop::EventLoop(api::AppState state, NodeSwarm& node, events::NodeTopics topics,
                     api::EventLoopReceivers receivers, runtime::BlockingPool& blocking, EventLoopConfig config)
    : state_(std::move(state)),
      node_(node),
      topics_(std::move(topics)),
      receivers_(std::move(receivers)),
      blocking_(blocking),
      config_(std::move(config)),
      network_(node),
      connections_{state_, network_, loop_, config_.paths, blocking_},
      handlers_{state_, network_, loop_, config_.key, config_.runtime},
      tick_timer_(node.swarm.executor()),
      tick_taken_(node.swarm.executor()),
      rng_(std::random_device{}()) {
  init_slot(work_, node.swarm.executor());
  init_slot(pipeline_, node.swarm.executor());
  init_slot(forward_result_, node.swarm.executor());
}

// Moves items from a channel into its slot one at a time. The next receive starts only after the
// taken signal, so an unhandled item is not overwritten and further ones stay in the channel.
template <typename T>
asio::awaitable<void> EventLoop::pump(runtime::ChannelReceiver<T>& rx, Slot<T>& slot) {
  while (true) {
    std::optional<T> item = co_await rx.receive();
    if (!item) {
      // An ended channel finishes this pump only; the loop goes on with its other sources. The
      // wake lets it look at the slot again.
      slot.closed = true;
      node_.swarm.waker().notify();
      co_return;
    }
    slot.item = std::move(item);
    node_.swarm.waker().notify();
    co_await slot.taken->wait();
  }
}

asio::awaitable<void> EventLoop::tick_timer() {
  while (true) {
    // The due time is remembered because the loop compares the clock itself and may take the tick,
    // moving next_tick_ on, before this wait completes. The comparison below then skips a needless
    // wake and waits for the new time.
    const auto due = next_tick_;
    tick_timer_.expires_at(due);
    boost::system::error_code ec;
    co_await tick_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (next_tick_ != due) continue;  // the loop took this tick already
    node_.swarm.waker().notify();
    co_await tick_taken_.wait();
  }
}

asio::awaitable<void> EventLoop::run() {
  auto ex = node_.swarm.executor();
  // The first tick is ready at once; later ones follow the period, and ticks
  // missed while the loop was busy come one after another until caught up.
  next_tick_ = std::chrono::steady_clock::now();
  // These coroutines are detached and use members of this object, so it has to outlive them.
  asio::co_spawn(ex, pump(receivers_.work_rx, work_), asio::detached);
  asio::co_spawn(ex, pump(receivers_.pipeline_rx, pipeline_), asio::detached);
  asio::co_spawn(ex, pump(receivers_.forward_result_rx, forward_result_), asio::detached);
  asio::co_spawn(ex, tick_timer(), asio::detached);

  // Each round starts at a random source so that a constantly busy one cannot starve the others. A
  // start of 3 gives the order 3, 4, 0, 1, 2. The round ends at the first source that had work,
  // and a new start is drawn.
  std::uniform_int_distribution<int> start_of(0, 4);
  while (true) {
    const int start = start_of(rng_);
    bool handled = false;
    for (int i = 0; i < 5 && !handled; ++i) {
      handled = co_await try_branch((start + i) % 5);
    }
    // Sleeps only after all five sources had nothing. Each background coroutine stores its item
    // before notifying, so the work is already visible when the loop wakes.
    if (!handled) co_await node_.swarm.waker().wait();
  }
}

// Handles at most one item of the given source and returns false when there is none. The result
// decides whether run draws a new order, tries the next source or sleeps.
asio::awaitable<bool> EventLoop::try_branch(int branch) {
  switch (branch) {
    case 0: {
      if (std::chrono::steady_clock::now() < next_tick_) co_return false;
      // The period is added to the due time, not to the present, which is what makes missed ticks
      // catch up. With a 10 s period and a tick due at 0 s but taken at 25 s, the ticks for 10 s
      // and 20 s are ready at once, and the next waits until 30 s.
      next_tick_ += config_.reconnect_period;
      tick_taken_.notify();
      co_await on_reconnect_tick();
      co_return true;
    }
    case 1: {
      std::optional<wire::WorkRequest> item = take(work_);
      if (!item) co_return false;
      co_await events::on_work_request(handlers_, std::move(*item));
      co_return true;
    }
    case 2: {
      std::optional<wire::PipelineForwardRequest> item = take(pipeline_);
      if (!item) co_return false;
      co_await events::on_pipeline_forward(handlers_, std::move(*item));
      co_return true;
    }
    case 3: {
      std::optional<network::ForwardPassActivation> item = take(forward_result_);
      if (!item) co_return false;
      co_await events::on_browser_forward_result(handlers_, std::move(*item));
      co_return true;
    }
    default: {
      // The swarm's own events go before those of the behaviour when both are waiting, and one
      // call handles a single event, so the other sources get their turn in between.
      if (std::optional<p2p::SwarmEvent> e = node_.swarm.poll_event()) {
        co_await handle_swarm_event(std::move(*e));
        co_return true;
      }
      if (std::optional<NodeBehaviour::Event> e = node_.behaviour.poll()) {
        co_await handle_behaviour_event(std::move(*e));
        co_return true;
      }
      co_return false;
    }
  }
}

// The event is a by-value parameter, so it lives in the coroutine frame and the pointers taken
// into it stay valid across each co_await.
asio::awaitable<void> EventLoop::handle_swarm_event(p2p::SwarmEvent e) {
  if (auto* x = std::get_if<p2p::swarm_event::ConnectionEstablished>(&e)) {
    co_await daemon::on_connection_established(connections_, *x);
  } else if (auto* x = std::get_if<p2p::swarm_event::ConnectionClosed>(&e)) {
    co_await daemon::on_connection_closed(connections_, *x);
  } else if (auto* x = std::get_if<p2p::swarm_event::OutgoingConnectionError>(&e)) {
    daemon::on_outgoing_connection_error(*x);
  } else if (auto* x = std::get_if<p2p::swarm_event::NewListenAddr>(&e)) {
    co_await daemon::on_new_listen_addr(connections_, *x);
  } else if (auto* x = std::get_if<p2p::swarm_event::ListenerError>(&e)) {
    // The swarm reports a failing accept once per run of failures (out of
    // descriptors, say) and keeps retrying; the operator should know.
    log::warn(kTarget, "listener error", {{"error", x->error}});
  }
  // Incoming connection errors are not acted on.
}

// Periodic upkeep, in order: redial known peers, announce the hosted layers, look up hosts of the
// next layer, prune races, write a snapshot and ask peers for newer ledger entries. The first
// failures met are logged or skipped, so one bad address does not stop the later steps.
asio::awaitable<void> EventLoop::on_reconnect_tick() {
  std::vector<std::string> known;
  {
    auto list = co_await state_.known_peers->lock();
    // Copied so that the lock is released before dialling starts.
    known = *list;
  }
  uint64_t connected = 0;
  {
    auto peers = co_await state_.peers->lock();
    connected = peers->size();
  }
  const std::string own = network_.local_peer_id().to_base58();
  for (const std::string& text : known) {
    Result<p2p::Multiaddr> addr = p2p::Multiaddr::parse(text);
    if (!addr.ok()) continue;
    // An address that contains this node's own id would lead back to itself.
    if (text.find(own) != std::string::npos) continue;
    // An address that names no peer cannot be checked this way and is dialled regardless.
    if (auto peer = node::peer_id_from_multiaddr(addr.value()); peer && network_.is_connected(*peer)) {
      log::debug(kTarget, "reconnect dial skipped/failed", {{"addr", text}, {"err", "already connected"}});
      continue;
    }
    Status dialled = network_.dial(addr.value());
    if (dialled.ok()) {
      log::debug(kTarget, "reconnect dial attempted", {{"addr", text}, {"connected", connected}});
    } else {
      log::debug(kTarget, "reconnect dial skipped/failed", {{"addr", text}, {"err", dialled.error().message()}});
    }
  }

  const u128 now = now_ms();
  if (now >= next_announce_at_ms_) {
    network::LayerHostAnnouncement a{state_.model_id, state_.layer_start, state_.layer_end, own, now,
                                     now + events::kLayerRecordTtlMs};
    Result<std::string> published =
        network_.publish(topics_.layer_announcements, network::write_layer_announcement(a));
    (void)published;
    {
      auto hosts = co_await state_.layer_hosts->lock();
      hosts->upsert(a, now);
      hosts->prune_expired(now);
    }
    // Renewing at half the lifetime replaces a record well before it expires. If the lifetime were
    // 60 s, an announcement made at 0 s would be due again from 30 s, on the first tick after
    // that.
    next_announce_at_ms_ = now + events::kLayerRecordTtlMs / 2;
  }

  // The layer after this node's last one: an end of 11 looks up 12. At the largest value it stays
  // put, since adding one would wrap around to layer 0.
  const uint32_t next_layer =
      state_.layer_end == std::numeric_limits<uint32_t>::max() ? state_.layer_end : state_.layer_end + 1;
  events::QueryId query = network_.kademlia_get_providers(network::layer_record_key(state_.model_id, next_layer));
  // Kept under the query id, the same id that the converted Kademlia event carries, so an answer
  // can be matched to its model and layer.
  loop_.pending_provider_lookups[query] = events::ProviderLookup{state_.model_id, next_layer};

  {
    auto races = co_await state_.race_pool->lock();
    races->prune_expired(now);
  }

  if (now >= next_snapshot_at_ms_) {
    if (state_.ledger_store) {
      auto ledger = co_await state_.ledger->lock();
      // The job gets a plain pointer to the live ledger, not a copy. The lock is held until the
      // blocking write has finished; releasing it earlier would let the ledger change while it is
      // being read.
      auto job = [store = state_.ledger_store.get(), snapshot = &*ledger] { return store->write_snapshot(*snapshot); };
      Status written = co_await blocking_.run(std::move(job));
      if (!written.ok()) log::warn(kTarget, "failed to write ledger snapshot", {{"e", written.error().message()}});
    }
    // Moved on even after a failed write or without a store, so a failure is retried after a full
    // period, not on the next tick.
    next_snapshot_at_ms_ = now + kSnapshotPeriodMs;
  }

  uint64_t height = 0;
  {
    auto ledger = co_await state_.ledger->lock();
    height = ledger->head().height;
  }
  std::vector<std::string> peer_keys;
  {
    auto peers = co_await state_.peers->lock();
    for (const auto& [key, record] : *peers) peer_keys.push_back(key);
  }
  // Asks for what follows the local head: at height 41 the request starts at 42 with a size of
  // 512. The largest height is kept as it is to avoid wrapping to 0.
  const uint64_t from = height == std::numeric_limits<uint64_t>::max() ? height : height + 1;
  for (const std::string& key : peer_keys) {
    Result<p2p::PeerId> peer = p2p::PeerId::parse(key);
    if (!peer.ok()) continue;
    network_.send_ledger_sync(peer.value(),
                              ledger::LedgerSyncRequest{ledger::RangeRequest{from, kRangeRequestSize}});
  }
}


// Passes the first layer hosted here, whereas the reconnect tick looks up the layer after the
// last.
void EventLoop::bootstrap(const std::vector<std::string>& entries) {
  events::bootstrap_network(network_, entries, state_.model_id, state_.layer_start);
}

asio::awaitable<void> EventLoop::handle_request_response_event(NodeBehaviour::Event e) {
  // The variant index tells the members apart, and each case reads the same index it matched. The
  // caller passes only these four kinds, so the default does nothing.
  switch (e.index()) {
    case NodeBehaviour::kHandshake: {
      events::Handshake::Event event =
          to_handler_event<events::Handshake>(std::move(std::get<NodeBehaviour::kHandshake>(e)));
      co_await events::handle_handshake_event(handlers_, std::move(event));
      break;
    }
    case NodeBehaviour::kVerify: {
      events::Verify::Event event = to_handler_event<events::Verify>(std::move(std::get<NodeBehaviour::kVerify>(e)));
      co_await events::handle_verify_event(handlers_, std::move(event));
      break;
    }
    case NodeBehaviour::kControl: {
      events::Control::Event event =
          to_handler_event<events::Control>(std::move(std::get<NodeBehaviour::kControl>(e)));
      co_await events::handle_control_event(handlers_, std::move(event));
      break;
    }
    case NodeBehaviour::kLedgerSync: {
      events::LedgerSync::Event event =
          to_handler_event<events::LedgerSync>(std::move(std::get<NodeBehaviour::kLedgerSync>(e)));
      co_await events::handle_ledger_sync_event(handlers_, std::move(event));
      break;
    }
    default:
      break;
  }
}

// Routes each behaviour event by its variant index. The event is held by value, which keeps the
// references into it valid while a handler is awaited.
asio::awaitable<void> EventLoop::handle_behaviour_event(NodeBehaviour::Event e) {
  switch (e.index()) {
    case NodeBehaviour::kHandshake:
    case NodeBehaviour::kVerify:
    case NodeBehaviour::kControl:
    case NodeBehaviour::kLedgerSync:
      co_await handle_request_response_event(std::move(e));
      co_return;
    case NodeBehaviour::kGossipsub: {
      // Subscription notices are not acted on; messages go to the handlers.
      auto& g = std::get<NodeBehaviour::kGossipsub>(e);
      if (auto* m = std::get_if<p2p::gossipsub::ReceivedMessage>(&g)) {
        // Only the payload is moved; the ids and topic are copied from the received message.
        events::GossipMessage message{m->propagation_source, m->message_id, m->source, std::move(m->data),
                                      m->sequence_number, m->topic};
        co_await events::handle_gossip_message(handlers_, std::move(message));
      }
      co_return;
    }
    case NodeBehaviour::kKademlia: {
      events::KademliaEvent event = to_handler_event(std::move(std::get<NodeBehaviour::kKademlia>(e)));
      co_await events::handle_kademlia_event(handlers_, std::move(event));
      co_return;
    }
    case NodeBehaviour::kRelayServer: {
      auto& r = std::get<NodeBehaviour::kRelayServer>(e);
      events::on_relay_server_event(handlers_, relay_server_event(r));
      co_return;
    }
    case NodeBehaviour::kRelayClient:
      // The member does its own work; the node records nothing of it.
      co_return;
    case NodeBehaviour::kDcutr: {
      auto& d = std::get<NodeBehaviour::kDcutr>(e);
      events::on_dcutr_event(handlers_, events::DcutrEvent{d.remote_peer_id, d.error});
      co_return;
    }
    case NodeBehaviour::kAutonat: {
      events::on_autonat_event(handlers_, autonat_event(std::get<NodeBehaviour::kAutonat>(e)));
      co_return;
    }
    case NodeBehaviour::kIdentify: {
      auto& id = std::get<NodeBehaviour::kIdentify>(e);
      if (auto* r = std::get_if<p2p::identify::events::Received>(&id)) {
        // Where others see us is what a hole punch offers to the next peer.
        if (node_.behaviour.dcutr && r->info.observed_addr) {
          node_.behaviour.dcutr->add_observed_address(*r->info.observed_addr);
        }
        // The peer's listen addresses are learned before the identify handler runs. If no observed
        // address was sent, that handler receives an empty one.
        co_await learn_identified_addrs(connections_, r->peer, r->info.listen_addrs);
        events::IdentifyEvent event = events::IdentifyReceived{
            r->peer, r->info.protocol_version, r->info.observed_addr.value_or(p2p::Multiaddr{}), r->info.listen_addrs};
        co_await events::on_identify_event(handlers_, std::move(event));
      } else if (auto* err = std::get_if<p2p::identify::events::Error>(&id)) {
        events::IdentifyEvent event = events::IdentifyError{err->peer, err->error};
        co_await events::on_identify_event(handlers_, std::move(event));
      }
      co_return;
    }
    case NodeBehaviour::kPing: {
      auto& p = std::get<NodeBehaviour::kPing>(e);
      events::on_ping_event(handlers_, events::PingEvent{p.peer, p.connection, p.rtt, p.error});
      co_return;
    }
    case NodeBehaviour::kMdns: {
      auto& m = std::get<NodeBehaviour::kMdns>(e);
      if (auto* found = std::get_if<p2p::mdns::events::Discovered>(&m)) {
        events::on_mdns_event(handlers_, events::MdnsDiscovered{std::move(found->peers)});
      } else if (auto* gone = std::get_if<p2p::mdns::events::Expired>(&m)) {
        events::on_mdns_event(handlers_, events::MdnsExpired{std::move(gone->peers)});
      }
      co_return;
    }
    default:
      co_return;
  }
}

}  // namespace kovra::daemon
