/*
 * Reads environment variables as text and parses text into unsigned numbers, answering nullopt for
 * bad input rather than a partial or clamped value.
 */
#include "gateway/env_number.h"

#include <cstdlib>
#include <limits>

#include "core/utf8.h"

namespace kovra::gateway {

std::optional<uint64_t> parse_unsigned_setting(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so value cannot wrap: after 1844674407370955161 a digit 5 still
    // fits, a 6 does not.
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::string> env_utf8(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return std::nullopt;
  std::string value(raw);
  if (!is_valid_utf8(value)) return std::nullopt;
  return value;
}

}  // namespace kovra::gateway
