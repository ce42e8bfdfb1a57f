#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

// Bounds of the caller-chosen texts that the node's stores keep. The
// stores are capped in entries, so bounding each kept text puts a figure
// on a store's worst case; without it one entry could hold a whole request
// body. Honest texts stay far below: a peer id in text is at most about
// 62 chars (larger keys are hashed into it), a public key in hex 64.
namespace kovra::api {

// Peer ids, scout ids, work ids.
inline constexpr std::size_t kMaxIdTextBytes = 128;
// Model ids, vendor names. (A role is bounded by what the metric store
// keeps, metrics::kMaxStoredRoleBytes.)
inline constexpr std::size_t kMaxNameTextBytes = 256;
// User agents, reasons.
inline constexpr std::size_t kMaxFreeTextBytes = 512;

// One text and its bound; `field` names it in the refusal.
struct BoundedText {
  std::string_view field;
  std::string_view text;
  std::size_t max_bytes;
};

// The empty text for an absent one: an absent field keeps nothing.
inline std::string_view text_or_empty(const std::optional<std::string>& text) {
  return text ? std::string_view(*text) : std::string_view();
}

// "<field> too long: at most <n> bytes" for the first text (in the order
// given) longer than its bound; none when every text fits.
std::optional<std::string> text_too_long(std::initializer_list<BoundedText> texts);

}  // namespace kovra::api
