/*
 * Decides what an incoming activation is worth and pays for it. The order is fixed: author check,
 * race pool, signing, ledger, WAL, gossip. A refusal at any step up to the ledger ends the path,
 * while a failed WAL write is only logged. The race pool's lock and the ledger's lock are never
 * held together here.
 */
#include "main/events/forward_results.h"

#include "api/race_pool.h"
#include "core/clock.h"
#include "core/log.h"
#include "main/log_target.h"
#include "ledger/state/credit_tx_json.h"
#include "main/events/node_topics.h"

namespace kovra::events {
namespace {

using daemon::kTarget;

void log_rejected(const network::ForwardPassActivation& a) {
  log::warn(kTarget, "rejected invalid forward tensor response",
            {{"request_id", a.request_id}, {"step_id", a.step_id}, {"peer", a.source_peer_id}});
}

}  // namespace

boost::asio::awaitable<void> on_forward_result(EventContext& ctx, network::ForwardPassActivation activation,
                                               std::optional<p2p::PeerId> author) {
  // The race pays whoever source_peer_id names, so that name must be the
  // peer that signed the message.
  if (!author || author->to_base58() != activation.source_peer_id) {
    log_rejected(activation);
    co_return;
  }
  wire::RaceKey key{activation.request_id, activation.step_id};
  api::RaceAcceptOutcome outcome;
  {
    // The lock ends with this block, so other users of the pool need not wait while the payment
    // below is signed and applied.
    auto pool = co_await ctx.state.race_pool->lock();
    outcome = pool->accept_response(now_ms(), key, activation.source_peer_id, activation.shape, activation.format);
  }
  switch (outcome) {
    case api::RaceAcceptOutcome::Accepted:
      log::info(kTarget, "accepted first forward tensor from race pool",
                {{"request_id", activation.request_id},
                 {"step_id", activation.step_id},
                 {"winner", activation.source_peer_id}});
      // The returned value is ignored because a failed payment does not reopen the race; its
      // winner stands.
      co_await pay_race_winner(ctx, activation);
      break;
    case api::RaceAcceptOutcome::Late:
      log::debug(kTarget, "dropped late forward tensor response",
                 {{"request_id", activation.request_id},
                  {"step_id", activation.step_id},
                  {"peer", activation.source_peer_id}});
      break;
    case api::RaceAcceptOutcome::Rejected:
      log_rejected(activation);
      break;
    // Dropped without a log line, unlike the other refusals.
    case api::RaceAcceptOutcome::UnknownRace:
      break;
  }
}

boost::asio::awaitable<std::optional<ledger::ComputeCreditTx>> pay_race_winner(
    EventContext& ctx, const network::ForwardPassActivation& activation) {
  // The nonce is used up before anything can fail and is not given back. If the counter stands at
  // 7 and the ledger refuses the payment, the next one is signed with 8.
  uint64_t nonce = ctx.state.credit_nonce->fetch_add(1);
  Result<ledger::ComputeCreditTx> tx =
      ledger::ComputeCreditTx::new_signed(ctx.key.seed, ctx.state.wallet_address, activation.source_peer_id, 1,
                                          activation.request_id, activation.step_id, nonce, now_ms());
  if (!tx.ok()) {
    log::warn(kTarget, "failed to apply locally generated credit transaction", {{"e", tx.error().message()}});
    co_return std::nullopt;
  }
  {
    auto ledger = co_await ctx.state.ledger->lock();
    Result<ledger::SubmitOutcome> outcome = ledger->submit_tx(*tx);
    if (!outcome.ok()) {
      log::warn(kTarget, "failed to apply locally generated credit transaction", {{"e", outcome.error().message()}});
      co_return std::nullopt;
    }
    // The append runs under the ledger's lock, so head() is the head this transaction produced and
    // no other transaction can slip in between. A successful outcome other than kApplied skips the
    // WAL but is still published and returned.
    if (*outcome == ledger::SubmitOutcome::kApplied && ctx.state.ledger_store) {
      Status appended = ctx.state.ledger_store->append_wal(*tx, ledger->head());
      if (!appended.ok()) {
        log::warn(kTarget, "failed to persist locally generated credit transaction",
                  {{"e", appended.error().message()}});
      }
    }
  }
  // A refused publish (no peers yet) is not retried: ledger sync carries
  // the transaction to peers that ask for it later.
  (void)ctx.network.publish(kLedgerTxTopic, ledger::to_gossip_json(*tx));
  co_return std::move(*tx);
}

}  // namespace kovra::events
