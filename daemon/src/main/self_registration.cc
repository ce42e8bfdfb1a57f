/*
 * Keeps the node's entry in its own registry by signing messages to itself and passing them
 * through signature and nonce checks before the entry is touched. The loop registers once, then
 * sends heartbeats one at a time, drawing the nonces for both from a single counter. The registry,
 * the nonce guard and the work queue are reached through the shared application state.
 */
#include "main/self_registration.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/node_log_ring.h"
#include "api/registry_routes.h"
#include "api/signed_admission.h"
#include "core/clock.h"
#include "node/signed_envelope.h"
#include "wire/registry_payloads.h"

namespace kovra::daemon {
namespace {

// Hands out the loop's nonces: 1, 2, ... up to 2^64 - 1, which then repeats.
class NonceCounter {
 public:
  uint64_t take() {
    const uint64_t n = next_;
    // Stopping at the maximum avoids a wrap to 0, which would start the sequence over with low
    // nonces.
    if (next_ != std::numeric_limits<uint64_t>::max()) ++next_;
    return n;
  }

 private:
  uint64_t next_ = 1;
};

// The subtraction is unsigned, so a clock set back to before the start would give a huge number;
// it yields 0 instead. Part seconds are dropped: 5999 ms is 5.
uint64_t uptime_seconds(u128 now, u128 started_at_ms) {
  return now < started_at_ms ? 0 : static_cast<uint64_t>((now - started_at_ms) / 1000);
}

// Signs, checks and admits the start-up registration; true when the node's
// entry went in.
boost::asio::awaitable<bool> register_self(const api::AppState& state, const node::NodeSigningKey& key,
                                           const std::string& node_key, const std::string& role, uint64_t nonce) {
  wire::NodeRegistration payload{node_key, role, uint64_t{state.capacity->load()}, now_ms()};
  auto envelope = node::sign_envelope(std::move(payload), key, nonce, now_ms());
  // The signature is checked first, so an envelope that fails never reaches the nonce guard.
  if (!node::verify_signed_request(envelope).ok()) co_return false;
  if (!co_await api::check_request_nonce(state.request_nonces, envelope.signer_pubkey_hex, envelope.nonce,
                                         envelope.timestamp_ms)) {
    co_return false;
  }
  // The capacity is part of the signed payload but is not passed on to the entry.
  api::upsert_registered_node(state, node_key, role, 0, 0, 0, now_ms());
  co_return true;
}

boost::asio::awaitable<void> heartbeat_once(const api::AppState& state, const node::NodeSigningKey& key,
                                            const std::string& node_key, const std::string& role,
                                            NonceCounter& nonces) {
  // Declared outside the block so that the queue's lock is released before the checks below, which
  // may suspend.
  wire::SignedEnvelope<wire::NodeHeartbeat> envelope;
  {
    // The queue's length stands while the heartbeat carrying it is signed.
    auto queue = co_await state.work_queue->lock();
    // One clock reading serves both the uptime and the heartbeat's timestamp, so the two agree.
    const u128 now = now_ms();
    wire::NodeHeartbeat beat{node_key, role, static_cast<uint64_t>(queue->size()),
                             uint64_t{state.latency_ms->load()}, uptime_seconds(now, state.started_at_ms), now};
    envelope = node::sign_envelope(std::move(beat), key, nonces.take(), now_ms());
  }
  if (!node::verify_signed_request(envelope).ok()) co_return;
  // A refusal leaves the registry as it was, and the next cycle tries a higher nonce. If the guard
  // already holds 2, nonces 1 and 2 are refused and 3 passes.
  if (!co_await api::check_request_nonce(state.request_nonces, envelope.signer_pubkey_hex, envelope.nonce,
                                         envelope.timestamp_ms)) {
    co_return;
  }
  const wire::NodeHeartbeat& beat = envelope.payload;
  // The figures come from the signed payload, not from a second look at the state, so the entry
  // shows what was signed.
  api::upsert_registered_node(state, beat.node_pubkey, beat.role, beat.queue_depth, beat.node_latency_ms,
                              beat.uptime_seconds, beat.timestamp_ms.value_or(0));
}

}  // namespace

// Takes state and key by value: they live in this coroutine's frame, which lets the helpers it
// awaits hold them by reference.
boost::asio::awaitable<void> self_registration_loop(api::AppState state, node::NodeSigningKey key) {
  const std::string node_key = node::wallet_address_from_key(key);
  const std::string role = state.node_role;
  NonceCounter nonces;
  // A refused registration is not tried again; the first accepted heartbeat creates the entry
  // instead.
  if (co_await register_self(state, key, node_key, role, nonces.take())) {
    co_await api::push_node_log(state, "signed registration accepted for " + node_key);
  }
  // At least a second, so the loop never spins; at most 2^31 s, so the
  // timer's deadline cannot overflow.
  const auto interval =
      std::chrono::seconds(std::clamp<uint64_t>(state.heartbeat_interval_seconds, 1, uint64_t{1} << 31));
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    // Set anew after each heartbeat, so a slow one delays the next and missed beats are not made
    // up.
    timer.expires_after(interval);
    co_await timer.async_wait(boost::asio::use_awaitable);
    co_await heartbeat_once(state, key, node_key, role, nonces);
  }
}

}  // namespace kovra::daemon
