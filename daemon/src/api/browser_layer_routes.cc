#include "api/browser_layer_routes.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/browser_layer_session.h"
#include "api/http/extract.h"
#include "api/text_bounds.h"
#include "core/clock.h"
#include "core/hex.h"
#include "network/obfuscation.h"
#include "network/tensor_wire.h"
#include "node/backup_crypto.h"
#include "wire/browser_layer.h"
#include "codec/json/value.h"
#include "wire/queries.h"

namespace kovra::api {
namespace {

// Pause between two tries on a full channel. With a limit of 5000 ms that makes about 500 tries at
// most.
constexpr std::chrono::milliseconds kHandOffRetry{10};

http::Reply action_reply(bool ok, std::string detail) {
  return http::json_response(json::json_object({{"detail", std::move(detail)}, {"ok", ok}}).to_compact());
}

http::Reply invalid_session() { return action_reply(false, "invalid session_id"); }

// Purges, then renews the live session `id` (when renew) and returns its
// key; none when it is not live.
boost::asio::awaitable<std::optional<std::array<uint8_t, 32>>> touch_session(const AppState& state,
                                                                           const std::string& id, bool renew) {
  auto sessions = co_await state.browser_sessions->lock();
  const u128 now = now_ms();
  // The sweep can erase entries, so it must come before the lookup whose iterator is used below.
  // Without renew the map stays as it is, which is why the expiry is still tested on the next
  // lines.
  if (renew) purge_expired_browser_sessions(*sessions, now);
  auto it = sessions->find(id);
  // Expiry is exclusive: a session with expires_at_ms 1000 is live at 999 and dead at 1000.
  if (it == sessions->end() || it->second.expires_at_ms <= now) co_return std::nullopt;
  if (renew) it->second.expires_at_ms = now + BrowserLayerSession::kLifetimeMs;
  // The key is copied out, so the caller can go on using it after the lock is released, even if
  // the session is removed meanwhile.
  co_return it->second.obfuscation_key;
}

// Sends on the forward-result channel, waiting at most
// kBrowserResultHandOffWait for room.
boost::asio::awaitable<runtime::SendOutcome<network::ForwardPassActivation>> hand_off(
    runtime::ChannelSender<network::ForwardPassActivation> tx, network::ForwardPassActivation activation) {
  // The steady clock keeps the wait the same length when the wall clock is set.
  const auto until = std::chrono::steady_clock::now() + kBrowserResultHandOffWait;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  while (true) {
    auto sent = tx.try_send(std::move(activation));
    // The deadline is tested only after a try, so at least one send is attempted. Success and a
    // closed channel both end the loop at once; only a full channel is worth waiting for.
    if (sent.status != runtime::SendStatus::kFull || std::chrono::steady_clock::now() >= until) co_return sent;
    // The failed send hands the message back. Without this move the next try would send an
    // activation that has already been moved from.
    activation = std::move(*sent.unsent);
    timer.expires_after(kHandOffRetry);
    // Waiting on a timer suspends only this coroutine, so the thread stays free for other work
    // while the channel drains.
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace

boost::asio::awaitable<http::Reply> browser_layer_register_handler(const AppState& state, http::Request& request) {
  auto body = http::json_body<wire::BrowserLayerRegisterRequest>(request);
  if (auto* refusal = std::get_if<http::Response>(&body)) co_return std::move(*refusal);
  auto& req = std::get<wire::BrowserLayerRegisterRequest>(body);
  // These texts would be kept for the whole life of the session, so their lengths are checked
  // before one is made.
  if (auto too_long = text_too_long({{"model_id", text_or_empty(req.model_id), kMaxNameTextBytes},
                                     {"webgpu_vendor", text_or_empty(req.profile.webgpu_vendor), kMaxNameTextBytes},
                                     {"user_agent", text_or_empty(req.profile.user_agent), kMaxFreeTextBytes}})) {
    co_return action_reply(false, *too_long);
  }
  // Equal bounds are accepted: layers 3 to 3 pass, 3 to 2 do not.
  if (req.layer_end < req.layer_start) co_return action_reply(false, "layer_end must be >= layer_start");
  if (!req.profile.supports_webgpu) {
    co_return action_reply(false, "webgpu support is required for browser layer hosting");
  }

  BrowserLayerSession session;
  session.session_id = new_uuid_v4();
  // Only an absent model id falls back to the node's; an empty text counts as given and is kept.
  session.model_id = req.model_id.value_or(state.model_id);
  session.layer_start = req.layer_start;
  session.layer_end = req.layer_end;
  session.profile = std::move(req.profile);
  node::random_bytes(session.obfuscation_key);
  const u128 now = now_ms();
  session.expires_at_ms = now + BrowserLayerSession::kLifetimeMs;

  // The reply is filled before the session is moved into the map, because its texts can't be
  // relied on after the move.
  wire::BrowserLayerRegisterResponse reply{true,
                                           session.session_id,
                                           session.model_id,
                                           session.layer_start,
                                           session.layer_end,
                                           session.expires_at_ms,
                                           hex_encode(session.obfuscation_key)};
  {
    auto sessions = co_await state.browser_sessions->lock();
    // Takes the same now as the expiry above. Inserting also sweeps expired sessions, and at the
    // cap the live session that expires soonest gives way.
    insert_browser_session(*sessions, std::move(session), now);
  }
  co_return http::json_response(json::to_json_value(reply).value().to_compact());
}

boost::asio::awaitable<http::Reply> browser_layer_work_handler(const AppState& state, http::Request& request) {
  auto query = http::query_of<wire::BrowserLayerWorkQuery>(request);
  if (auto* refusal = std::get_if<http::Response>(&query)) co_return std::move(*refusal);
  const std::string& id = std::get<wire::BrowserLayerWorkQuery>(query).session_id;
  if (!co_await touch_session(state, id, request.effects_allowed)) co_return invalid_session();

  std::optional<wire::BrowserLayerWorkItem> item;
  {
    auto queue = co_await state.browser_work_queue->lock();
    // Searches from the front, so a session gets its oldest item and the others keep their order.
    // With a1, b1, a2 queued, a poll by b takes b1 and leaves a1, a2.
    auto it = std::find_if(queue->begin(), queue->end(),
                           [&](const wire::BrowserLayerWorkItem& w) { return w.session_id == id; });
    if (it != queue->end()) {
      // Copied, not moved, since a request without effects must leave the item whole in the queue.
      // The copy also has to precede the erase, which invalidates the iterator.
      item = *it;
      if (request.effects_allowed) queue->erase(it);
    }
  }
  if (!item) co_return http::json_response(json::json_object({{"ok", true}, {"status", "empty"}}).to_compact());
  json::JsonValue work = json::to_json_value(*item).value();
  co_return http::json_response(json::json_object({{"ok", true}, {"work", std::move(work)}}).to_compact());
}

boost::asio::awaitable<http::Reply> browser_layer_submit_handler(const AppState& state, http::Request& request) {
  auto body = http::json_body<wire::BrowserLayerResultSubmit>(request);
  if (auto* refusal = std::get_if<http::Response>(&body)) co_return std::move(*refusal);
  auto& submit = std::get<wire::BrowserLayerResultSubmit>(body);
  // Renewal comes before the nonce and tensor are looked at, so a malformed submission still
  // extends the session.
  std::optional<std::array<uint8_t, 32>> key = co_await touch_session(state, submit.session_id, true);
  if (!key) co_return invalid_session();
  std::string local_peer_id;
  {
    // Only the peer id is copied under this lock, which is released long before the possible wait
    // in hand_off().
    auto topology = co_await state.topology->lock();
    local_peer_id = topology->kovra_peer_id;
  }

  Result<std::vector<uint8_t>> nonce_bytes = hex_decode(submit.nonce_hex);
  if (!nonce_bytes.ok()) co_return action_reply(false, "invalid nonce hex: " + nonce_bytes.error().message());
  // Must precede the copy into the fixed-size nonce below, which would otherwise run past its end.
  // Twelve bytes are 24 hex digits.
  if (nonce_bytes->size() != network::ObfuscationNonce{}.size()) {
    co_return action_reply(false, "nonce must be 12 bytes");
  }
  Result<std::vector<uint8_t>> obfuscated = hex_decode(submit.obfuscated_tensor_hex);
  if (!obfuscated.ok()) {
    co_return action_reply(false, "invalid obfuscated_tensor_hex: " + obfuscated.error().message());
  }
  network::ObfuscationNonce nonce;
  std::copy(nonce_bytes->begin(), nonce_bytes->end(), nonce.begin());

  network::TensorWireFrame frame;
  frame.name = std::move(submit.tensor_name);
  // The shape is copied because the activation needs it again below. The name was moved into the
  // frame, so from here on it is read from there.
  frame.shape = submit.shape;
  frame.payload = network::obfuscate_tensor_bytes(*key, nonce, *obfuscated);
  frame.dtype = submit.dtype;
  // The body limit keeps every length far below the frame's 32-bit fields.
  Result<network::TensorChunkRef> chunk = network::tensor_wire_chunk(frame);
  if (!chunk.ok()) co_return action_reply(false, "failed to enqueue browser activation result: " + chunk.error().message());

  network::ForwardPassActivation activation;
  activation.request_id = std::move(submit.request_id);
  activation.step_id = std::move(submit.step_id);
  activation.source_peer_id = std::move(local_peer_id);
  // The peer named as the submission's source becomes the target, so the output travels back to
  // it; this node stands as the sender.
  activation.target_peer_id = std::move(submit.source_peer_id);
  activation.tensor_name = frame.name;
  activation.shape.assign(submit.shape.begin(), submit.shape.end());
  // The format is fixed, whatever the browser sent; the submitted dtype travels inside the frame.
  activation.format = network::TensorDtype::Quantized;
  activation.chunk = std::move(*chunk);
  activation.created_at_ms = now_ms();

  auto sent = co_await hand_off(state.forward_result_tx, std::move(activation));
  if (!sent.ok()) {
    co_return action_reply(false, "failed to enqueue browser activation result: " + std::string(sent.error_text()));
  }
  co_return action_reply(true, "accepted browser activation result");
}

}  // namespace kovra::api
