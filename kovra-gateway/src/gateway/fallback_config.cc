#include "gateway/fallback_config.h"

#include "gateway/env_number.h"

namespace kovra::gateway {

FallbackConfig FallbackConfig::from_values(const std::optional<std::string>& threshold,
                                           const std::optional<std::string>& api_url) {
  FallbackConfig config;
  if (threshold) {
    if (auto parsed = parse_unsigned_setting(*threshold)) config.long_context_threshold = *parsed;
  }
  if (api_url) config.api_url = *api_url;
  return config;
}

FallbackConfig FallbackConfig::from_env() {
  return from_values(env_utf8("LONG_CONTEXT_THRESHOLD"), env_utf8("FALLBACK_API_URL"));
}

std::string build_fallback_prompt(const FallbackRequest& request) {
  std::string prompt = request.prompt;
  for (const std::string& part : request.context_parts) prompt += part;
  return prompt;
}

}  // namespace kovra::gateway
