#pragma once

// Bounds that record texts callers send declare in place of the default
// every other string of a body or query gets (json::kDefaultCallerTextBytes):
// larger for prompts, drafts and tensors, smaller for texts a store keeps.
// Files and gossip are not bounded by them.

#include <cstddef>

namespace kovra::wire {

// Work and generation prompts. The routes accept at most 16,000 bytes and
// answer a longer prompt in their own words; the reader lets that answer
// through for prompts up to four times as long.
inline constexpr std::size_t kMaxPromptFieldBytes = 64 * 1024;
// Chat message contents: a long pasted document, far beyond what one local
// context holds. Nothing keeps them past the request.
inline constexpr std::size_t kMaxChatContentBytes = 256 * 1024;
// Draft texts: the draft routes keep at most 256 KiB and answer a longer
// draft in their own words, up to twice that.
inline constexpr std::size_t kMaxDraftFieldBytes = 512 * 1024;
// Private-mesh members (a public key in hex, a peer id) and group labels,
// which the registry keeps; a connected peer longer than a member could
// never match one. The API key itself is only hashed.
inline constexpr std::size_t kMaxMeshMemberBytes = 128;
inline constexpr std::size_t kMaxMeshLabelBytes = 256;
// Client API keys the admin adds: the node keeps each one. Vendors' keys
// run to a few dozen characters, the node's own are 35.
inline constexpr std::size_t kMaxApiKeyBytes = 256;
// Tensors in hex: as much as the body cap (2 MiB) lets through.
inline constexpr std::size_t kMaxTensorHexFieldBytes = 2 * 1024 * 1024;

}  // namespace kovra::wire
