/*
 * Answers the control API's questions about the node itself: its health, how it can be reached,
 * its addresses and its connected peers. Each handler locks the parts of the shared state it
 * needs, builds a JSON object from them and sends it in compact form. Health and topology hold
 * several locks at once and take them in one order, topology first and known peers later; new code
 * that holds two of them must keep to it, or two requests could wait for each other. The peer
 * listing instead copies under its lock and renders afterwards.
 */
#include "api/node_info_routes.h"

#include <limits>
#include <vector>

#include "api/advertised_addrs.h"
#include "core/clock.h"
#include "core/version.h"
#include "metrics/routes.h"
#include "node/env.h"
#include "codec/json/record.h"
#include "codec/json/value.h"
#include "wire/node_control.h"

namespace kovra::api {
namespace {

// A start at or after the present time, as when the clock was set back, gives 0; the unsigned
// subtraction would otherwise wrap to a huge number. An uptime beyond 64 bits is held at the
// largest value.
uint64_t uptime_ms_since(u128 started_at_ms) {
  const u128 now = now_ms();
  if (now <= started_at_ms) return 0;
  const u128 up = now - started_at_ms;
  constexpr u128 kMax = std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(up > kMax ? kMax : up);
}

// An absent text stays in the reply as null, so clients find the same keys whether or not it is
// set.
json::JsonValue text_or_null(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return *text;
}

// No texts give an empty array, not null.
json::JsonValue text_array(const std::vector<std::string>& texts) {
  json::JsonValue::Array out;
  out.reserve(texts.size());
  for (const std::string& t : texts) out.emplace_back(t);
  return out;
}

// The start-up settings and the three load cells, each cell read once;
// the health and topology replies share them.
void set_settings_and_load(const AppState& state, json::JsonValue& reply) {
  reply.set("wallet", state.wallet_address);
  reply.set("model_id", state.model_id);
  reply.set("layer_start", state.layer_start);
  reply.set("layer_end", state.layer_end);
  reply.set("race_pool_size", state.race_pool_size);
  reply.set("race_timeout_ms", state.race_timeout_ms);
  reply.set("capacity", state.capacity->load());
  reply.set("load", state.load->load());
  reply.set("latency_ms", state.latency_ms->load());
}

}  // namespace

// Holds all four locks until the reply is built, so the peer, session and address figures belong
// to one moment. Nothing is awaited after the last lock, which keeps the time they are held short.
boost::asio::awaitable<http::Reply> health_handler(const AppState& state, http::Request&) {
  // Released in the reverse order when the scope ends.
  auto topology = co_await state.topology->lock();
  auto peers = co_await state.peers->lock();
  auto known = co_await state.known_peers->lock();
  auto sessions = co_await state.browser_sessions->lock();

  uint64_t verified = 0;
  // Peers are counted one by one because only the total is kept by the map; the verified count is
  // therefore never above connected_peers.
  for (const auto& [id, peer] : *peers) verified += peer.verified ? 1 : 0;

  json::JsonValue reply = json::JsonValue::object();
  reply.set("status", "ok");
  // Like "status", a constant: it tells only that the daemon answered.
  reply.set("sidecar_status", "connected");
  reply.set("sidecar_version", kDaemonVersion);
  // The clock is read here and again for uptime_ms, so the two figures can differ slightly within
  // one reply.
  reply.set("sidecar_uptime_ms", uptime_ms_since(state.started_at_ms));
  reply.set("peer_id", topology->kovra_peer_id);
  reply.set("connected_peers", peers->size());
  reply.set("verified_peers", verified);
  reply.set("active_scouts", sessions->size());
  reply.set("known_peers", known->size());
  reply.set("uptime_ms", uptime_ms_since(state.started_at_ms));
  reply.set("listen_addrs", text_array(topology->listen_addrs));
  reply.set("public_api", topology->public_api);
  reply.set("public_api_addr", text_or_null(topology->public_api_addr));
  reply.set("relay_mode", topology->relay_server);
  reply.set("contribute", topology->contribute);
  set_settings_and_load(state, reply);
  reply.set("engine_loaded", state.engine_loaded->load());
  // Looked up in the environment at each request, not taken from the state; an unset variable
  // shows as an empty string.
  reply.set("bitnet_model", node::env_text(node::process_env, "BITNET_MODEL").value_or(""));
  co_return http::json_response(reply.to_compact());
}

// Derives the NAT type from the topology's flags; nothing is probed on the network. The public
// flag is tested first, so a node with both flags set answers "none" and still reports relay_mode
// true.
boost::asio::awaitable<http::Reply> connectivity_handler(const AppState& state, http::Request&) {
  auto topology = co_await state.topology->lock();
  // The answer when neither flag is set.
  const char* nat_type = "symmetric";
  const char* advice = "Consider enabling relay mode for better connectivity";
  if (topology->public_api) {
    nat_type = "none";
    advice = "P2P direct connections available";
  } else if (topology->relay_server) {
    nat_type = "full_cone";
    advice = "Operating in relay mode - performance may be reduced";
  }
  json::JsonValue reply = json::JsonValue::object();
  reply.set("nat_type", nat_type);
  reply.set("relay_mode", topology->relay_server);
  reply.set("reachable_from_public", topology->public_api);
  reply.set("recommended_action", advice);
  reply.set("listen_addrs", text_array(topology->listen_addrs));
  reply.set("public_api_addr", text_or_null(topology->public_api_addr));
  co_return http::json_response(reply.to_compact());
}

boost::asio::awaitable<http::Reply> topology_handler(const AppState& state, http::Request&) {
  auto topology = co_await state.topology->lock();
  // Worked out while the topology is locked, so the advertised addresses match the topology fields
  // put in the same reply.
  AdvertisedAddrs advertised = build_advertised_addrs(*topology, state);
  auto known = co_await state.known_peers->lock();

  json::JsonValue reply = json::JsonValue::object();
  reply.set("status", "ok");
  reply.set("source", metrics::kDaemonSourceLabel);
  reply.set("kovra_peer_id", topology->kovra_peer_id);
  reply.set("kovra_webrtc_multiaddr", text_or_null(advertised.webrtc));
  reply.set("kovra_quic_multiaddr", text_or_null(advertised.quic));
  reply.set("kovra_ws_multiaddr", text_or_null(advertised.ws));
  // The list comes from the advertised addresses, whereas the health and connectivity replies give
  // the topology's own list.
  reply.set("listen_addrs", text_array(advertised.listen));
  reply.set("known_peer_count", known->size());
  reply.set("public_api", topology->public_api);
  // A configured public host takes precedence over the address in the topology; with neither, the
  // field is null. The health and connectivity replies show the topology's address alone.
  reply.set("public_api_addr", text_or_null(state.public_host ? state.public_host : topology->public_api_addr));
  reply.set("relay_mode", topology->relay_server);
  reply.set("contribute", topology->contribute);
  set_settings_and_load(state, reply);
  {
    // Taken last, with the topology and known-peer locks still held, and released as soon as the
    // list is copied into the reply.
    auto ice = co_await state.ice_servers->lock();
    reply.set("ice_servers", text_array(*ice));
  }
  co_return http::json_response(reply.to_compact());
}

boost::asio::awaitable<http::Reply> peers_handler(const AppState& state, http::Request&) {
  // Copied out, then rendered: the event loop updates the map as peers
  // come and go, and must not wait for a listing to be rendered.
  std::vector<wire::ConnectedPeer> copies;
  {
    auto peers = co_await state.peers->lock();
    // Sized under the lock, so the copying does not regrow the vector while the event loop may be
    // waiting.
    copies.reserve(peers->size());
    for (const auto& [id, peer] : *peers) copies.push_back(peer);
  }
  json::JsonValue::Array list;
  list.reserve(copies.size());
  for (const auto& peer : copies) {
    // Fails only for a time past the year 584 million; such a peer shows
    // as null rather than hiding the others.
    Result<json::JsonValue> value = json::to_json_value(peer);
    list.push_back(value.ok() ? std::move(value).value() : json::JsonValue(nullptr));
  }
  // Taken before the list is moved into the reply, after which its size could not be relied on.
  // Peers shown as null are counted too, so count equals the length of "peers".
  const size_t count = list.size();
  co_return http::json_response(json::json_object({{"count", count}, {"peers", std::move(list)}}).to_compact());
}

}  // namespace kovra::api
