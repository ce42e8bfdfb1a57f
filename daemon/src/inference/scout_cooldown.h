#pragma once

#include <cstdint>

#include "core/int128.h"
#include "inference/scout_draft.h"
#include "inference/scout_settings.h"

namespace kovra::inference {

// ScoutCooldown (scout_draft.h) counts consecutive draft time-outs, and
// reaching the limit starts (or pushes out) a cool-down.

// One more time-out. From the limit on, every time-out sets the end of the
// cool-down to now + cooldown_ms and logs WARN "scout cooldown triggered:
// <n> consecutive timeouts". The count is only reset by a received draft.
void record_scout_timeout(ScoutCooldown& cooldown, const ScoutSettings& settings, u128 now_ms);

}  // namespace kovra::inference
