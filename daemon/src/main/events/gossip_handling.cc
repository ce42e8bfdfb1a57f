/*
 * Dispatches a received gossip message by its topic string to a coroutine that decodes the payload
 * and then changes node state. Payloads travel as views into the message, which the dispatcher
 * keeps alive while it awaits the handler. The replay window, scout records, result queue, ledger
 * and layer-host directory each have their own awaitable lock, taken only after decoding succeeds.
 * A work result takes three of them one after another, never two at once: replay window, scout
 * records, then the queue.
 */
#include "main/events/gossip_handling.h"

#include <string_view>

#include "api/scout_records.h"
#include "core/clock.h"
#include "core/hex.h"
#include "core/log.h"
#include "main/log_target.h"
#include "ledger/state/credit_tx_json.h"
#include "main/events/forward_results.h"
#include "main/events/node_topics.h"
#include "main/events/training_packets.h"
#include "network/layer_announcement.h"
#include "network/training_packet.h"
#include "node/signed_envelope.h"
#include "p2p/core/keys.h"
#include "wire/work.h"

namespace kovra::events {
namespace {

using daemon::kTarget;

// Copies nothing: the view is valid only while the message's bytes stay alive and unmoved.
std::string_view as_text(const p2p::Bytes& data) {
  return std::string_view(reinterpret_cast<const char*>(data.data()), data.size());
}

// The gate a signed work result passes: decodes, verifies the envelope
// against the replay window and refuses blackholed scouts. Decoding and
// verification failures are silent; a peer can send those for free.
boost::asio::awaitable<std::optional<wire::WorkResponse>> accept_work_result(EventContext& ctx,
                                                                             std::string_view data) {
  auto envelope = wire::read_signed_work_response(data);
  if (!envelope.ok()) co_return std::nullopt;
  {
    // A true result from the check means refusal. The nonce is recorded here, before the blackhole
    // check, so an envelope dropped below still counts as a replay when it is sent again. The
    // block releases this lock before the scouts lock is awaited.
    auto replay = co_await ctx.state.gossip_replay->lock();
    if (node::verify_gossip_envelope(*replay, *envelope)) co_return std::nullopt;
  }
  // Both names of the scout count: the peer id it writes into the result
  // and the peer id of the key that signed it, so a blackholed scout cannot
  // get through by signing results that name someone else.
  std::optional<std::string> signer = signer_peer_id_text(envelope->signer_pubkey_hex);
  bool blackholed = false;
  {
    auto scouts = co_await ctx.state.scouts->lock();
    blackholed = api::is_scout_blackholed(*scouts, envelope->payload.peer_id);
    if (signer && api::is_scout_blackholed(*scouts, *signer)) blackholed = true;
  }
  if (blackholed) {
    log::warn(kTarget, "dropping WorkResponse from blackholed scout peer",
              {{"peer", envelope->payload.peer_id}, {"signer_peer", signer.value_or("")}});
    co_return std::nullopt;
  }
  co_return std::move(envelope->payload);
}

boost::asio::awaitable<void> on_work_result(EventContext& ctx, std::string_view data) {
  std::optional<wire::WorkResponse> result = co_await accept_work_result(ctx, data);
  if (!result) co_return;
  log::info(kTarget, "received WorkResponse via gossipsub",
            {{"request_id", result->request_id},
             {"peer", result->peer_id},
             {"tokens", static_cast<uint64_t>(result->draft_tokens.size())}});
  if (result->created_at_ms) {
    u128 now = now_ms();
    // The values are unsigned, so a creation time ahead of this node's clock must not be
    // subtracted: created at 5000 with now at 2000 gives 0 instead of wrapping to a huge latency.
    u128 latency = now > *result->created_at_ms ? now - *result->created_at_ms : 0;
    constexpr u128 kMax = UINT64_MAX;
    // The clamp comes before the narrowing cast, which would otherwise keep just the low 64 bits
    // and could record a huge latency as a small one.
    ctx.state.latency_histogram->record(static_cast<uint64_t>(latency > kMax ? kMax : latency));
  }
  auto queue = co_await ctx.state.work_results->lock();
  queue->push(std::move(*result), kWorkResultQueueLimit);
}

boost::asio::awaitable<void> on_ledger_tx(EventContext& ctx, std::string_view data) {
  Result<ledger::ComputeCreditTx> tx = ledger::visit_json_slice(data);
  if (!tx.ok()) {
    log::warn(kTarget, "invalid ledger transaction packet; ignoring", {{"e", tx.error().message()}});
    co_return;
  }
  // Held until the function returns, so the WAL append happens under the same lock as the submit.
  // No other transaction can slip in between, which keeps the WAL in the order of application and
  // makes head() the state this transaction produced.
  auto ledger = co_await ctx.state.ledger->lock();
  Result<ledger::SubmitOutcome> outcome = ledger->submit_tx(*tx);
  if (!outcome.ok()) {
    log::warn(kTarget, "failed to apply credit transaction", {{"e", outcome.error().message()}});
    co_return;
  }
  // A known tx_id changed nothing; appending it again would make the WAL
  // replay it twice.
  if (*outcome == ledger::SubmitOutcome::kAlreadyKnown || !ctx.state.ledger_store) co_return;
  Status appended = ctx.state.ledger_store->append_wal(*tx, ledger->head());
  if (!appended.ok()) {
    log::warn(kTarget, "failed to persist applied credit transaction", {{"e", appended.error().message()}});
  }
}

boost::asio::awaitable<void> on_layer_announcement(EventContext& ctx, const GossipMessage& message) {
  auto announcement = network::read_layer_announcement(as_text(message.data));
  if (!announcement.ok()) {
    log::warn(kTarget, "invalid layer announcement packet; ignoring",
              {{"e", announcement.error().positioned_message()}});
    co_return;
  }
  // Only the peer that signed the message may announce itself; anyone
  // else's announcement would steer pipeline work to a peer of its choice.
  std::string source = message.source ? message.source->to_base58() : std::string();
  // Copied because the announcement is moved into the directory before the log line needs the id.
  std::string announced = announcement->peer_id;
  auto hosts = co_await ctx.state.layer_hosts->lock();
  u128 now = now_ms();
  // The missing-source test must stay first: it skips the upsert, which would otherwise be given
  // an empty source text.
  if (!message.source || !hosts->upsert_from_gossip(std::move(*announcement), source, now)) {
    log::debug(kTarget, "dropped layer announcement not made by its sender",
               {{"peer_id", announced}, {"source", source}});
  }
  // Runs after a refused announcement too, with the same clock reading the upsert used.
  hosts->prune_expired(now);
}

boost::asio::awaitable<void> on_forward_result_message(EventContext& ctx, const GossipMessage& message) {
  auto packet = network::read_training_packet_json(as_text(message.data));
  if (!packet.ok() || !packet->is_forward()) co_return;
  // std::get throws when the variant holds another alternative, so the is_forward() test has to
  // come first.
  auto& activation = std::get<network::ForwardPassActivation>(packet->pass);
  if (!peer_id_text_eq(activation.target_peer_id, ctx.network.local_peer_id())) co_return;
  co_await on_forward_result(ctx, std::move(activation), message.source);
}

}  // namespace

std::optional<std::string> signer_peer_id_text(std::string_view signer_pubkey_hex) {
  Result<std::vector<uint8_t>> raw = hex_decode(signer_pubkey_hex);
  // An Ed25519 public key is 32 bytes, so the text must be 64 hex digits.
  if (!raw.ok() || raw->size() != 32) return std::nullopt;
  p2p::PublicKey key;
  key.type = p2p::KeyType::kEd25519;
  key.data = std::move(*raw);
  return p2p::PeerId::from_public_key(key).to_base58();
}

// The message is taken by value so that it lives in this coroutine's frame; the views and
// references given to the handlers then survive their suspensions.
boost::asio::awaitable<void> handle_gossip_message(EventContext& ctx, GossipMessage message) {
  const std::string& topic = message.topic;
  if (topic == kWorkResultTopic) {
    co_await on_work_result(ctx, as_text(message.data));
  } else if (topic == kLedgerTxTopic) {
    co_await on_ledger_tx(ctx, as_text(message.data));
  } else if (topic == kLayerAnnouncementsTopic) {
    co_await on_layer_announcement(ctx, message);
  } else if (topic == kForwardResultTopic) {
    co_await on_forward_result_message(ctx, message);
  } else if (topic == kForwardPassTopic || topic == kBackwardPassTopic) {
    co_await handle_training_packet(ctx, as_text(message.data));
  }
}

}  // namespace kovra::events
