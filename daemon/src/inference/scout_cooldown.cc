/*
 * Reads the scout wait's time-out setting and counts consecutive time-outs until they start a
 * cool-down.
 */
#include "inference/scout_cooldown.h"

#include <string>

#include "core/log.h"
#include "gateway/env_number.h"

namespace kovra::inference {

ScoutSettings ScoutSettings::from_value(const std::optional<std::string>& timeout_ms) {
  ScoutSettings settings;
  if (timeout_ms) {
    // A text that does not parse leaves the default 400 in place.
    if (auto parsed = gateway::parse_unsigned_setting(*timeout_ms)) settings.timeout_ms = *parsed;
  }
  return settings;
}

ScoutSettings ScoutSettings::from_env() { return from_value(gateway::env_utf8("KOVRA_SCOUT_TIMEOUT_MS")); }

void record_scout_timeout(ScoutCooldown& cooldown, const ScoutSettings& settings, u128 now_ms) {
  // The count stops at its maximum, since wrapping to 0 would drop it below the limit.
  if (cooldown.consecutive_timeouts < UINT32_MAX) ++cooldown.consecutive_timeouts;
  if (cooldown.consecutive_timeouts < settings.max_consecutive_timeouts) return;
  // With the default settings, a third time-out at 3000 gives 63000.
  cooldown.cooldown_until_ms = now_ms + settings.cooldown_ms;
  log::warn("kovra_daemon",
            "scout cooldown triggered: " + std::to_string(cooldown.consecutive_timeouts) + " consecutive timeouts");
}

}  // namespace kovra::inference
