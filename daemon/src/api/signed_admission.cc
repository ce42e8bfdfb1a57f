#include "api/signed_admission.h"

#include "api/reputation_updates.h"
#include "core/clock.h"

namespace kovra::api {
namespace {

json::JsonValue refusal(std::string_view detail) {
  return json::json_object({{"detail", detail}, {"ok", false}});
}

}  // namespace

boost::asio::awaitable<bool> check_request_nonce(const runtime::Shared<NonceTable>& table, std::string_view signer,
                                                 uint64_t nonce, u128 timestamp_ms) {
  const u128 now = now_ms();
  auto nonces = co_await table->lock();
  co_return nonces->check_and_record(signer, nonce, timestamp_ms, now);
}

void record_signature_result(const AppState& state, bool ok) {
  // Never waits for the alerts: the holder applies it if the lock is held.
  state.alerts->apply([ok](metrics::AlertManager& alerts) {
    if (const metrics::Alert* a = alerts.record_signature_check(ok)) log_alert_triggered(*a);
  });
}

boost::asio::awaitable<std::optional<json::JsonValue>> admit(const AppState& state, AdmissionTicket ticket) {
  if (ticket.verification_error) {
    record_signature_result(state, false);
    metrics::raise(state.metrics->signature_verification_failures_total);
    co_return refusal(*ticket.verification_error);
  }
  if (ticket.node_pubkey && *ticket.node_pubkey != ticket.signer_pubkey_hex) {
    metrics::raise(state.metrics->node_identity_auth_failures_total);
    co_await record_reputation_failure(state, ticket.signer_pubkey_hex);
    co_return refusal(ticket.mismatch_text);
  }
  bool fresh = co_await check_request_nonce(state.request_nonces, ticket.signer_pubkey_hex, ticket.nonce, ticket.timestamp_ms);
  if (!fresh) {
    // Anyone holding a copy of a signed request can send it again, so a
    // stale nonce says nothing about the signer: counted, not charged.
    metrics::raise(state.metrics->node_identity_auth_failures_total);
    co_return refusal("stale or replayed nonce");
  }
  record_signature_result(state, true);
  co_return std::nullopt;
}

}  // namespace kovra::api
