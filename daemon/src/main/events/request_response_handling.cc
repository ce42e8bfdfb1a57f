/*
 * Handles the events of the handshake, verify, control and ledger sync protocols. An inbound
 * request is turned into an answer on the channel it came with, except for verify requests and
 * handshakes that are not a ping. Responses and failures update the shared peers map, the pending
 * handshakes of the loop or the ledger, or are just logged. Peers and ledger sit behind locks that
 * the coroutines await, and no handler holds both at once.
 */
#include "main/events/request_response_handling.h"

#include "core/clock.h"
#include "core/log.h"
#include "main/log_target.h"
#include "inference/work_validation.h"
#include "ledger/sync/ledger_sync.h"
#include "main/events/node_topics.h"
#include "codec/json/record.h"
#include "wire/work.h"

namespace kovra::events {
namespace {

using daemon::kTarget;

// Merges the call operators of several lambdas into one overload set, so that std::visit picks the
// lambda by the type of the alternative.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Deduces the lambda types from the braces, as they cannot be spelled out.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Sets last_seen_at (and verified when asked) of a connected peer; a peer
// without an entry is left alone.
boost::asio::awaitable<void> touch_peer(EventContext& ctx, const p2p::PeerId& peer, bool verified) {
  auto peers = co_await ctx.state.peers->lock();
  auto it = peers->find(peer.to_base58());
  if (it == peers->end()) co_return;
  it->second.last_seen_at = now_ms();
  // Only ever raised here: a later response of another kind does not take verified back.
  if (verified) it->second.verified = true;
}

boost::asio::awaitable<void> on_ping(EventContext& ctx, Handshake::InboundRequest r) {
  // The comparison is exact, so "ping" or "PING " is dropped too, and the peer is not touched.
  if (r.request.kind != "PING") co_return;  // dropping the channel leaves the requester unanswered
  u128 now = now_ms();
  // u128 is unsigned, so a sender whose clock runs ahead would wrap to a huge value. Sent at 940
  // and read at 1000 gives 60; sent at 1060 gives 0.
  u128 latency = now > r.request.sent_at_ms ? now - r.request.sent_at_ms : 0;
  log::info(kTarget, "PING → PONG", {{"peer", r.peer.to_base58()}, {"latency", latency}});
  (void)ctx.network.answer_handshake(r.channel, wire::HandshakeMessage{"PONG", now});
  // The answer goes out first, so it does not wait for the peers lock and does not depend on the
  // peer having an entry.
  co_await touch_peer(ctx, r.peer, true);
}

// What the control protocol answers for one work request.
std::string publish_work_request(EventContext& ctx, const wire::WorkRequest& request) {
  // A returned reason means rejection, and nothing is published then; an empty optional means the
  // request passed.
  if (std::optional<std::string> reason = inference::validate_work_request(request)) return "rejected: " + *reason;
  // The request is serialized as received; no field is filled in on the way.
  Result<std::string> published = ctx.network.publish(kWorkTopic, json::write_json_compact(request));
  if (!published.ok()) return "publish failed: " + published.error().message();
  return "published kovra-work";
}

std::string quoted_text(std::string_view s) { return "\"" + std::string(s) + "\""; }

}  // namespace

boost::asio::awaitable<void> handle_handshake_event(EventContext& ctx, Handshake::Event event) {
  if (auto* r = std::get_if<Handshake::InboundRequest>(&event)) {
    // Moves the request out of event, which is not read again afterwards.
    co_await on_ping(ctx, std::move(*r));
  } else if (auto* r = std::get_if<Handshake::InboundResponse>(&event)) {
    log::info(kTarget, "handshake response", {{"peer", r->peer.to_base58()}, {"kind", r->response.kind}});
    // Erased before the wait for the peers lock, so a contended lock does not keep a finished
    // exchange pending.
    ctx.loop.pending_handshakes.erase(r->request_id);
    co_await touch_peer(ctx, r->peer, r->response.kind == "PONG");
  } else if (auto* f = std::get_if<Handshake::OutboundFailure>(&event)) {
    // A failure is no sign of life, so last_seen_at stays as it was.
    ctx.loop.pending_handshakes.erase(f->request_id);
  }
}

boost::asio::awaitable<void> handle_verify_event(EventContext&, Verify::Event event) {
  // The text of a draft of up to 1 MiB is made only for a log that takes it.
  if (log::enabled(log::Level::kDebug, kTarget)) {
    log::debug(kTarget, "verify protocol event", {{"event", verify_event_text(event)}});
  }
  // Keeps the function a coroutine, since nothing else in its body awaits or co_returns.
  co_return;
}

boost::asio::awaitable<void> handle_control_event(EventContext& ctx, Control::Event event) {
  auto* r = std::get_if<Control::InboundRequest>(&event);
  // Other control events, such as responses and failures, need no action.
  if (r == nullptr) co_return;
  log::info(kTarget, "work request via req/resp -> publishing to gossipsub", {{"id", r->request.request_id}});
  // Each outcome yields a text, so a rejected or unpublished request is still answered.
  std::string answer = publish_work_request(ctx, r->request);
  (void)ctx.network.answer_control(r->channel, answer);
  co_return;
}

boost::asio::awaitable<void> handle_ledger_sync_event(EventContext& ctx, LedgerSync::Event event) {
  if (auto* r = std::get_if<LedgerSync::InboundRequest>(&event)) {
    // Declared outside the block so that it outlives the lock: the ledger is released before the
    // answer is handed to the network.
    ledger::LedgerSyncResponse response;
    {
      auto ledger = co_await ctx.state.ledger->lock();
      response = ledger::answer_ledger_sync(*ledger, r->request);
    }
    (void)ctx.network.answer_ledger_sync(r->channel, response);
  } else if (auto* r = std::get_if<LedgerSync::InboundResponse>(&event)) {
    auto* range = std::get_if<ledger::RangeResponse>(&r->response.message);
    // Checked before locking: a response that is not a range, an empty page, or a node without a
    // ledger store has nothing to apply.
    if (range == nullptr || range->txs.empty() || !ctx.state.ledger_store) co_return;
    // Held across the whole apply, so no other holder of the lock sees or changes the ledger
    // halfway through a page.
    auto ledger = co_await ctx.state.ledger->lock();
    (void)ledger::apply_ledger_sync_response(*ledger, *ctx.state.ledger_store, r->peer.to_base58(), r->response);
  } else if (auto* f = std::get_if<LedgerSync::OutboundFailure>(&event)) {
    log::debug(kTarget, "ledger sync outbound failure", {{"peer", f->peer.to_base58()}, {"error", f->error}});
  } else if (auto* f = std::get_if<LedgerSync::InboundFailure>(&event)) {
    log::debug(kTarget, "ledger sync inbound failure", {{"peer", f->peer.to_base58()}, {"error", f->error}});
  } else if (auto* s = std::get_if<LedgerSync::ResponseSent>(&event)) {
    log::debug(kTarget, "ledger sync response sent", {{"peer", s->peer.to_base58()}});
  }
}

std::string verify_event_text(const Verify::Event& event) {
  // Every alternative needs a matching lambda; adding one to Verify::Event without a lambda here
  // fails to compile.
  return std::visit(
      Overloaded{
          [](const Verify::InboundRequest& r) {
            return "InboundRequest { peer: " + r.peer.to_base58() + ", request_id: " + std::to_string(r.request_id) +
                   ", request: " + r.request.debug_text() + " }";
          },
          [](const Verify::InboundResponse& r) {
            return "InboundResponse { peer: " + r.peer.to_base58() + ", request_id: " + std::to_string(r.request_id) +
                   ", response: " + quoted_text(r.response) + " }";
          },
          [](const Verify::OutboundFailure& f) {
            return "OutboundFailure { peer: " + f.peer.to_base58() + ", request_id: " + std::to_string(f.request_id) +
                   ", error: " + quoted_text(f.error) + " }";
          },
          [](const Verify::InboundFailure& f) {
            return "InboundFailure { peer: " + f.peer.to_base58() + ", request_id: " + std::to_string(f.request_id) +
                   ", error: " + quoted_text(f.error) + " }";
          },
          [](const Verify::ResponseSent& s) {
            return "ResponseSent { peer: " + s.peer.to_base58() + ", request_id: " + std::to_string(s.request_id) +
                   " }";
          },
      },
      event);
}

}  // namespace kovra::events
