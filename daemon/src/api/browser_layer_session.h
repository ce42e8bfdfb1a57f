#pragma once

#include <array>
#include <cstdint>
#include <string>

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

}  // namespace kovra::api
