#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "api/app_state.h"
#include "api/http/request.h"

// Browsers with WebGPU as layer hosts: they register a session, poll for
// the obfuscated tensors that the event loop queues for it, and submit
// their output, which goes back into the forward race as an activation.
// No route here holds two locks at once. Every reply is a dynamic value
// (sorted keys) with status 200, also when "ok" is false.
namespace kovra::api {

// How long the submit route waits for room on the forward-result channel
// before it gives the result up; a loop that far behind would otherwise
// keep the browser's request open without bound.
inline constexpr std::chrono::milliseconds kBrowserResultHandOffWait{5000};

// POST "/browser-layer/register": a new session of 300 s with a fresh
// 32-byte obfuscation key; {"expires_at_ms","layer_end","layer_start",
// "model_id","obfuscation_key_hex","ok":true,"session_id"}. Refuses
// "model_id too long: at most 256 bytes" (webgpu_vendor 256 and user_agent
// 512 alike), then "layer_end must be >= layer_start", then "webgpu
// support is required for browser layer hosting". The model id defaults
// to the node's own.
boost::asio::awaitable<http::Reply> browser_layer_register_handler(const AppState& state, http::Request& request);

// GET "/browser-layer/work"?session_id=S: renews S, then hands out (and
// removes) the oldest work item queued for S: {"ok":true,"work":{...}}, or
// {"ok":true,"status":"empty"}; {"detail":"invalid session_id","ok":false}
// when S is not live. HEAD renews nothing and removes nothing.
boost::asio::awaitable<http::Reply> browser_layer_work_handler(const AppState& state, http::Request& request);

// POST "/browser-layer/submit": renews the session, removes the obfuscation
// with the session key and the browser's 12-byte nonce, frames the tensor
// ("wire1:" chunk) and hands a forward activation addressed to the
// submission's source_peer_id to the event loop:
// {"detail":"accepted browser activation result","ok":true}. Refusals:
// "invalid session_id", "invalid nonce hex: E", "nonce must be 12 bytes",
// "invalid obfuscated_tensor_hex: E", and "failed to enqueue browser
// activation result: channel closed" (loop gone) or "...: channel full"
// (no room within kBrowserResultHandOffWait).
boost::asio::awaitable<http::Reply> browser_layer_submit_handler(const AppState& state, http::Request& request);

}  // namespace kovra::api
