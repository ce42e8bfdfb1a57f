#include "main/events/training_packets.h"

#include "api/browser_layer_session.h"
#include "core/clock.h"
#include "core/hex.h"
#include "core/log.h"
#include "main/log_target.h"
#include "main/events/node_topics.h"
#include "network/obfuscation.h"
#include "network/tensor_wire.h"
#include "network/training_packet.h"

namespace kovra::events {
namespace {

using daemon::kTarget;

// The debug form of an optional peer id: None, or Some("id").
std::string optional_text(const std::optional<std::string>& v) {
  return v ? "Some(\"" + *v + "\")" : "None";
}

boost::asio::awaitable<void> on_gradient(EventContext& ctx, network::BackwardPassGradient g) {
  log::info(kTarget, "received backward-pass gradient packet",
            {{"request_id", g.request_id},
             {"step_id", g.step_id},
             {"microbatch_id", g.microbatch_id},
             {"layer", g.layer_path},
             {"tensor", g.tensor_name},
             {"source_peer", g.source_peer_id},
             {"target_peer", optional_text(g.target_peer_id)},
             {"has_chunk", g.chunk.has_value()},
             {"has_blob_ref", g.blob_ref.has_value()}});
  auto queue = co_await ctx.state.backward_gradients->lock();
  // The log call above still reads g, so the move has to come after it. With 128 gradients held,
  // the 129th push drops the one at the front, which is the oldest.
  queue->push_back(std::move(g));
  while (queue->size() > kBackwardGradientLimit) queue->pop_front();
}

// Holds copies instead of a reference into the session map: the map's lock is already released
// when queue_for_browser uses them, and another task may have purged the entry by then.
struct ChosenSession {
  std::string session_id;
  std::array<uint8_t, 32> key{};
};

boost::asio::awaitable<std::optional<ChosenSession>> choose_browser_session(EventContext& ctx) {
  auto sessions = co_await ctx.state.browser_sessions->lock();
  u128 now = now_ms();
  // The loop below looks only at the model id, so expired sessions have to be gone before it runs
  // or one could be chosen.
  api::purge_expired_browser_sessions(*sessions, now);
  for (const auto& [id, session] : *sessions) {
    // The first match in the map's own order wins. The comparison is exact, so a session for
    // "Default-Model" does not serve "default-model".
    if (session.model_id == ctx.state.model_id) co_return ChosenSession{id, session.obfuscation_key};
  }
  co_return std::nullopt;
}

// Queues the activation's tensor for the browser host; false when the
// chunk does not carry a tensor frame.
boost::asio::awaitable<bool> queue_for_browser(EventContext& ctx, const network::ForwardPassActivation& a,
                                               const ChosenSession& session) {
  // An activation that carries only a blob reference has no inline bytes to decode. Returning
  // false makes on_activation echo it instead.
  if (!a.chunk) co_return false;
  Result<network::TensorWireFrame> frame = network::decode_tensor_wire_chunk_text(a.chunk->data);
  if (!frame.ok()) co_return false;
  // A nonce is drawn for each item and travels with it as nonce_hex, because the receiver needs it
  // together with the session key to recover the bytes.
  network::ObfuscationNonce nonce = network::random_nonce();
  std::vector<uint8_t> obfuscated = network::obfuscate_tensor_bytes(session.key, nonce, frame->payload);
  wire::BrowserLayerWorkItem item;
  item.work_id = api::new_uuid_v4();
  item.session_id = session.session_id;
  item.request_id = a.request_id;
  item.step_id = a.step_id;
  item.source_peer_id = a.source_peer_id;
  // Name, dtype and shape come from the decoded frame, not from the activation's own fields, so
  // they describe the payload that is actually queued.
  item.tensor_name = std::move(frame->name);
  item.dtype = frame->dtype;
  item.shape = std::move(frame->shape);
  item.nonce_hex = hex_encode(nonce);
  item.obfuscated_tensor_hex = hex_encode(obfuscated);
  item.created_at_ms = now_ms();
  auto queue = co_await ctx.state.browser_work_queue->lock();
  queue->push_back(std::move(item));
  while (queue->size() > kBrowserWorkQueueLimit) queue->pop_front();
  co_return true;
}

// Sends the tensor back unchanged as this node's answer to its sender.
void echo_forward_result(EventContext& ctx, network::ForwardPassActivation a) {
  // The sender's id must move into the target before the next line overwrites the source; in the
  // other order the answer would be addressed to this node.
  a.target_peer_id = std::move(a.source_peer_id);
  a.source_peer_id = ctx.network.local_peer_id().to_base58();
  a.created_at_ms = now_ms();
  std::string bytes;
  bytes.reserve(128);
  network::serialize_json(network::TrainingGossipPacket{std::move(a)}, bytes);
  (void)ctx.network.publish(kForwardResultTopic, bytes);
}

boost::asio::awaitable<void> on_activation(EventContext& ctx, network::ForwardPassActivation a) {
  log::info(kTarget, "received forward-pass activation packet",
            {{"request_id", a.request_id},
             {"step_id", a.step_id},
             {"tensor", a.tensor_name},
             {"source_peer", a.source_peer_id},
             {"target_peer", optional_text(a.target_peer_id)},
             {"has_chunk", a.chunk.has_value()},
             {"has_blob_ref", a.blob_ref.has_value()}});
  // An absent target does not match either, so an activation that names nobody ends here, after
  // the log line.
  if (!peer_id_text_eq(a.target_peer_id, ctx.network.local_peer_id())) co_return;
  std::optional<ChosenSession> session = co_await choose_browser_session(ctx);
  if (session) {
    // The activation is passed by const reference, so it is still whole when this returns false
    // and the echo below takes it over.
    bool queued = co_await queue_for_browser(ctx, a, *session);
    if (queued) co_return;
  }
  echo_forward_result(ctx, std::move(a));
}

}  // namespace

bool peer_id_text_eq(const std::optional<std::string>& text, const p2p::PeerId& peer) {
  return text && *text == peer.to_base58();
}

boost::asio::awaitable<void> handle_training_packet(EventContext& ctx, std::string_view data) {
  auto packet = network::read_training_packet_json(data);
  if (!packet.ok()) {
    log::warn(kTarget, "invalid training gossip packet; ignoring", {{"e", packet.error().positioned_message()}});
    co_return;
  }
  if (auto* g = std::get_if<network::BackwardPassGradient>(&packet->pass)) {
    co_await on_gradient(ctx, std::move(*g));
  } else {
    co_await on_activation(ctx, std::get<network::ForwardPassActivation>(std::move(packet->pass)));
  }
}

}  // namespace kovra::events
