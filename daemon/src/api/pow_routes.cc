/*
 * Issues proof-of-work challenges and checks their solutions by turning HTTP requests into calls
 * on the shared proof-of-work state. Both handlers refuse bad input first and lock that state
 * afterwards, so a refused request neither waits for the lock nor changes a challenge. The lock is
 * then held until the handler returns. A client asks for a challenge, finds a nonce, and posts it
 * under the same peer_id, by which the challenge is found again.
 */
#include "api/pow_routes.h"

#include "api/http/extract.h"
#include "api/text_bounds.h"
#include "codec/json/refusal.h"
#include "codec/json/value.h"
#include "wire/node_control.h"
#include "wire/pipeline.h"
#include "wire/queries.h"

namespace kovra::api {

boost::asio::awaitable<http::Reply> pow_challenge_handler(const AppState& state, http::Request& request) {
  auto query = http::query_of<wire::PowChallengeQuery>(request);
  if (auto* refusal = std::get_if<http::Response>(&query)) co_return std::move(*refusal);
  const auto& q = std::get<wire::PowChallengeQuery>(query);
  // The id is kept twice (challenge and, once solved, verification).
  if (auto too_long = text_too_long({{"peer_id", q.peer_id, kMaxIdTextBytes}})) {
    co_return http::refusal_response(json::query_refusal(*too_long));
  }
  // The cast keeps the low 32 bits: 4294967304 (2^32 + 8) becomes 8, and 4294967296 becomes 0.
  const auto threads = static_cast<uint32_t>(q.hardware_concurrency.value_or(4));

  auto pow = co_await state.pow->lock();
  node::PowChallenge issued =
      pow->issue_challenge(q.peer_id, threads, kPowChallengeLifetimeMs, q.is_mobile.value_or(false));
  wire::PowChallenge reply{issued.challenge_bytes_hex, issued.difficulty, issued.issued_at_ms, issued.expires_at_ms,
                           issued.accepts_captcha_bypass};
  // Clock times are far below 2^64 ms, so the value form always holds them.
  json::JsonValue challenge = json::to_json_value(reply).value();
  co_return http::json_response(json::json_object({{"challenge", std::move(challenge)}, {"ok", true}}).to_compact());
}

boost::asio::awaitable<http::Reply> pow_verify_handler(const AppState& state, http::Request& request) {
  auto body = http::json_body<wire::PowVerifyRequest>(request);
  if (auto* refusal = std::get_if<http::Response>(&body)) co_return std::move(*refusal);
  const auto& solution = std::get<wire::PowVerifyRequest>(body);
  auto pow = co_await state.pow->lock();
  // Every outcome but kOk becomes the same false, so the reply does not tell a stale challenge
  // from a wrong digest.
  const bool ok =
      pow->verify_solution(solution.peer_id, solution.nonce, solution.hash_hex) == node::PowVerifyOutcome::kOk;
  co_return http::json_response(json::json_object({{"ok", ok}}).to_compact());
}

}  // namespace kovra::api
