#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kovra::inference {

// Settings of the scout draft wait, read afresh for every speculative
// request.
struct ScoutSettings {
  uint64_t timeout_ms = 400;
  uint64_t cooldown_ms = 60000;
  // min_tokens of the work item the streamed answer queues for scouts.
  uint64_t min_tokens = 4;
  uint32_t max_consecutive_timeouts = 3;

  // timeout_ms from KOVRA_SCOUT_TIMEOUT_MS: an optional "+" and digits
  // within 64 bits, else 400 (unset, not UTF-8, empty, a sign alone, "-",
  // blanks, other characters, overflow). Never fails.
  static ScoutSettings from_env();
  static ScoutSettings from_value(const std::optional<std::string>& timeout_ms);
};

}  // namespace kovra::inference
