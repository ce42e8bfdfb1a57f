#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "api/app_state.h"
#include "api/http/request.h"

namespace kovra::api {

// Most client keys the set holds; beyond it a new key is refused (422,
// "key: the API key set is full: at most 4096 keys"). A key already in the
// set is still answered as added.
inline constexpr size_t kMaxApiKeys = 4096;

// Generated client keys: this prefix, then 32 characters of [A-Za-z0-9].
inline constexpr std::string_view kApiKeyPrefix = "kv-";

// A new client key from the operating system's secure generator, each of
// its 32 characters uniform over the 62.
std::string generate_api_key();

// Whether `presented` (the "x-kovra-admin" header, none when missing) is
// the admin key. The comparison takes the same time wherever the two
// differ, so the key cannot be guessed byte by byte from the replies'
// timing; a value with a byte outside printable ASCII and tab never
// matches.
bool admin_key_matches(std::optional<std::string_view> presented, std::string_view admin_key);

// POST "/admin/api-keys" with the JSON body {"key": optional text}: adds
// the trimmed key, or a generated one when it is absent or blank, to the
// client key set; {"key", "ok": true, "total_keys"}. The body is read
// first; then no admin key configured answers 501 and a missing or wrong
// header 401, both with an empty body and the set untouched. A key is at
// most wire::kMaxApiKeyBytes long (the body's 422 beyond).
boost::asio::awaitable<http::Reply> admin_api_keys_handler(const AppState& state, http::Request& request);

}  // namespace kovra::api
