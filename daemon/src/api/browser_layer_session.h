#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "core/int128.h"
#include "wire/browser_layer.h"

namespace kovra::api {

// One registered browser layer host, keyed by its session id. The session
// is live while expires_at_ms is later than now; every work poll and result
// submission that names it renews it.
struct BrowserLayerSession {
  static constexpr u128 kLifetimeMs = 300000;

  std::string session_id;
  std::string model_id;
  uint32_t layer_start = 0;
  uint32_t layer_end = 0;
  wire::BrowserLayerProfile profile;
  std::array<uint8_t, 32> obfuscation_key{};
  u128 expires_at_ms = 0;
};

using BrowserSessionMap = std::unordered_map<std::string, BrowserLayerSession>;

// Registration is open to anyone, so the map is capped: a registration
// beyond this many live sessions makes the one renewed longest ago (the
// soonest to expire) give way.
inline constexpr size_t kMaxBrowserSessions = 4096;

// Removes every session whose expires_at_ms is at or before now_ms; a
// session is live only while its expiry lies ahead. The caller holds the
// map's lock.
void purge_expired_browser_sessions(BrowserSessionMap& sessions, u128 now_ms);

// Purges with now_ms, makes room under kMaxBrowserSessions and stores
// `session` under its id. The caller holds the map's lock.
void insert_browser_session(BrowserSessionMap& sessions, BrowserLayerSession session, u128 now_ms);

// A fresh version-4 UUID in its lowercase hyphenated form, from the
// operating system's random source.
std::string new_uuid_v4();

}  // namespace kovra::api
