#pragma once

#include <cstdint>

#include "core/int128.h"
#include "inference/scout_settings.h"

namespace kovra::inference {

// The node's breaker for scout draft waits: consecutive time-outs are
// counted, and reaching the limit starts (or pushes out) a cool-down. One
// per node, behind AppState::scout_cooldown; starts at {0, 0}.
struct ScoutCooldown {
  u128 cooldown_until_ms = 0;
  uint32_t consecutive_timeouts = 0;
};

// One more time-out. From the limit on, every time-out sets the end of the
// cool-down to now + cooldown_ms and logs WARN "scout cooldown triggered:
// <n> consecutive timeouts". The count is only reset by a received draft.
void record_scout_timeout(ScoutCooldown& cooldown, const ScoutSettings& settings, u128 now_ms);

}  // namespace kovra::inference
