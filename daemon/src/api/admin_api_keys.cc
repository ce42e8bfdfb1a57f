/*
 * Answers the admin request that adds a client key to the set held in the app state. The handler
 * reads the JSON body, checks the admin header against the configured key by digest, then trims
 * the given key or generates one and inserts it under the set's lock. The outcome leaves the lock
 * scope as a text or a flag, and the HTTP reply is made after the lock is released.
 */
#include "api/admin_api_keys.h"

#include <sodium.h>

#include <cstdlib>
#include <variant>

#include "api/http/extract.h"
#include "core/sha256.h"
#include "core/white_space.h"
#include "codec/json/value.h"
#include "wire/node_control.h"

namespace kovra::api {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

bool header_text(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

}  // namespace

std::string generate_api_key() {
  if (sodium_init() < 0) std::abort();
  std::string key(kApiKeyPrefix);
  key.reserve(kApiKeyPrefix.size() + 32);
  while (key.size() < kApiKeyPrefix.size() + 32) {
    // The top six bits pick a character; words whose top five bits are all
    // ones (62 and 63) are drawn again, so no character is favoured.
    const uint32_t w = randombytes_random();
    // 62u << 26 is the lowest word whose top six bits read 62, so a word that passes indexes
    // kAlphabet at 0 to 61; about 2 draws in 64 are repeated.
    if (w >= 62u << 26) continue;
    key.push_back(kAlphabet[w >> 26]);
  }
  return key;
}

bool admin_key_matches(std::optional<std::string_view> presented, std::string_view admin_key) {
  if (!presented || !header_text(*presented)) return false;
  // Digests of both, compared in constant time: neither the position of the
  // first difference nor the key's length shows in the time taken.
  const Sha256Digest a = sha256(*presented);
  const Sha256Digest b = sha256(admin_key);
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

boost::asio::awaitable<http::Reply> admin_api_keys_handler(const AppState& state, http::Request& request) {
  auto body = http::json_body<wire::AdminApiKeyRequest>(request);
  if (auto* refusal = std::get_if<http::Response>(&body)) co_return std::move(*refusal);
  if (!state.admin_key) co_return http::empty_response(http::bhttp::status::not_implemented);
  std::optional<std::string_view> presented;
  if (auto it = request.message.find("x-kovra-admin"); it != request.message.end()) presented = it->value();
  if (!admin_key_matches(presented, *state.admin_key)) {
    co_return http::empty_response(http::bhttp::status::unauthorized);
  }
  const std::optional<std::string>& given = std::get<wire::AdminApiKeyRequest>(body).key;
  std::string body_text;
  bool full = false;
  {
    auto keys = co_await state.api_keys->lock();
    std::string key = given && !is_blank(*given) ? std::string(trim_white_space(*given)) : generate_api_key();
    // The size check and the insert share one lock, so two requests cannot both take the last
    // place.
    if (keys->size() >= kMaxApiKeys && !keys->contains(key)) {
      full = true;
    } else {
      keys->insert(key);
      // insert copied the key, so it can be moved into the reply here; the size is read under the
      // lock and counts this key.
      body_text =
          json::json_object({{"key", std::move(key)}, {"ok", true}, {"total_keys", keys->size()}}).to_compact();
    }
  }
  if (full) {
    co_return http::refusal_response(json::body_data_refusal(
        "key: the API key set is full: at most " + std::to_string(kMaxApiKeys) + " keys"));
  }
  co_return http::json_response(std::move(body_text));
}

}  // namespace kovra::api
