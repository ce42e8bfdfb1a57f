#pragma once

// Bounds that record lists callers send declare in place of the default
// every other array and object of a body gets (json::kDefaultCallerElements).
// Files and gossip are not bounded by them.

#include <cstddef>

namespace kovra::wire {

// Chat messages: a long conversation of short turns. Their contents are
// bounded one by one, and the whole body by its 2 MiB.
inline constexpr std::size_t kMaxChatMessages = 8192;
// Draft tokens: a draft holds at most 8,192 of them.
inline constexpr std::size_t kMaxDraftTokenElements = 8192;

}  // namespace kovra::wire
