#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/int128.h"

// Where the central fallback service lives and which prompts go to it.
namespace kovra::gateway {

// Used when FALLBACK_API_URL is unset. The host lies under ".invalid", a
// name that never resolves, so no prompt leaves the machine until an
// operator names the service.
inline constexpr const char* kDefaultFallbackApiUrl =
    "https://central-fallback.invalid/v1/internal/scout-fallback";
inline constexpr uint64_t kDefaultLongContextThreshold = 1024;

// Made once at start-up and shared read-only.
struct FallbackConfig {
  std::string api_url = kDefaultFallbackApiUrl;
  // A prompt with more tokens than this is long.
  uint64_t long_context_threshold = kDefaultLongContextThreshold;

  // LONG_CONTEXT_THRESHOLD: an optional "+" and decimal digits that fit in
  // 64 bits, else 1024. FALLBACK_API_URL: the value exactly as set (empty
  // included), else the default URL; a value that is not UTF-8 counts as
  // unset. Never fails.
  static FallbackConfig from_env();
  // The same rules on given values (none: unset).
  static FallbackConfig from_values(const std::optional<std::string>& threshold,
                                    const std::optional<std::string>& api_url);
};

// One call to the central service.
struct FallbackRequest {
  std::string request_id;
  std::string prompt;
  // Appended to the prompt, in order, with no separator.
  std::vector<std::string> context_parts;
  uint64_t token_count = 0;
  int32_t min_tokens = 0;
  u128 created_at_ms = 0;
};

// The prompt followed directly by every context part.
std::string build_fallback_prompt(const FallbackRequest& request);

}  // namespace kovra::gateway
