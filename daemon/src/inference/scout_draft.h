#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/int128.h"

namespace kovra::inference {

// A scout's draft on its way from a draft route to the chat completion that
// waits for it. Drafts are not addressed: the waiter keeps only the one for
// its own work id. The waiter verifies token ids only, so the draft's text
// stays behind: the channel's drafts may sit unread until a completion
// waits, and the ids are at most an eighth of a maximal text.
struct ScoutDraft {
  std::string work_id;
  std::string scout_id;
  std::vector<int32_t> token_ids;
  u128 created_at_ms = 0;
  // Always 0 when sent; the waiting side measures its own latency.
  uint64_t latency_ms = 0;
};

// The breaker that stops the node waiting for drafts after repeated
// time-outs. One per node, behind its own lock.
struct ScoutCooldown {
  u128 cooldown_until_ms = 0;
  uint32_t consecutive_timeouts = 0;
};

}  // namespace kovra::inference
