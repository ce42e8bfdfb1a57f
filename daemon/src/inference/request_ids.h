#pragma once

#include <optional>
#include <string>

#include "core/int128.h"

namespace kovra::inference {

// "req-" and the wall clock in milliseconds. Ids stay unique within the
// process: when the millisecond has not moved past the last id handed
// out, the last id's number plus one is used. Thread-safe.
std::string next_chat_request_id();
// The same rule with a given clock reading (for tests of the rule).
std::string next_chat_request_id(u128 now_ms);

// The given id unchanged, or "ws-" and a fresh random version-4 UUID in
// lowercase hyphenated form (39 characters).
std::string ws_request_id(const std::optional<std::string>& given);

// The text unchanged when it holds a character other than Unicode white
// space; otherwise none.
std::optional<std::string> non_blank(const std::optional<std::string>& text);

}  // namespace kovra::inference
