#pragma once

#include <boost/asio/awaitable.hpp>

#include "api/app_state.h"
#include "api/http/request.h"

// The HTTP face of the node's proof-of-work challenges. Neither route is
// authenticated; each holds only AppState::pow, for the one state call and
// the building of its reply.
namespace kovra::api {

// How long a challenge of GET "/v1/pow/challenge" can be answered.
inline constexpr u128 kPowChallengeLifetimeMs = 60000;

// GET "/v1/pow/challenge"?peer_id=P[&hardware_concurrency=N][&is_mobile=B]:
// {"challenge": {...sorted...}, "ok": true}. The challenge replaces any
// earlier one of P. N is taken modulo 2^32 (absent: 4); B is the captcha
// bypass flag (absent: false). A peer_id over 128 bytes is refused like a
// malformed query (400, "... peer_id too long: at most 128 bytes") and no
// challenge is made.
boost::asio::awaitable<http::Reply> pow_challenge_handler(const AppState& state, http::Request& request);

// POST "/v1/pow/verify" {"peer_id","nonce","hash_hex"}: {"ok": true} only
// when the lowercase SHA-256 hex of the challenge bytes and the 8-byte
// little-endian nonce is hash_hex and has enough leading zero bits;
// {"ok": false} for every other outcome, with no reason given.
boost::asio::awaitable<http::Reply> pow_verify_handler(const AppState& state, http::Request& request);

}  // namespace kovra::api
