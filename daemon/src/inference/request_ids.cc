/*
 * Makes the ids of chat and ws requests, the first from a clock reading and a last number shared
 * under a mutex, the second from random bytes.
 */
#include "inference/request_ids.h"

#include <openssl/rand.h>

#include <array>
#include <cstdio>
#include <mutex>

#include "core/clock.h"
#include "core/white_space.h"

namespace kovra::inference {
namespace {

std::mutex last_id_mu;
u128 last_id = 0;
bool any_id = false;

}  // namespace

std::string next_chat_request_id(u128 now_ms) {
  u128 id;
  {
    std::lock_guard lk(last_id_mu);
    // Readings of 1000, 1000 and 995 give 1000, 1001 and 1002. any_id lets a first reading of 0
    // through unchanged.
    id = any_id && now_ms <= last_id ? last_id + 1 : now_ms;
    last_id = id;
    any_id = true;
  }
  return "req-" + u128_to_string(id);
}

std::string next_chat_request_id() { return next_chat_request_id(now_ms()); }

std::string ws_request_id(const std::optional<std::string>& given) {
  if (given) return *given;
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    // The system's random source failing is not something to go on from.
    std::abort();
  }
  // These two lines set the UUID's version and variant bits: 0xFF becomes 0x4F in b[6] and 0xBF in
  // b[8].
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  // 36 characters and the closing NUL.
  char text[37];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return std::string("ws-") + text;
}

std::optional<std::string> non_blank(const std::optional<std::string>& text) {
  if (!text || is_blank(*text)) return std::nullopt;
  return text;
}

}  // namespace kovra::inference
