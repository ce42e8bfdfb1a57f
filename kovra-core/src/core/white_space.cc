/*
 * Finds Unicode white space in UTF-8 text by decoding one character at a time. Testing for blank,
 * trimming and splitting share one helper that gives the byte length of a space, or 0 for anything
 * else, broken sequences included. The views returned point into the caller's text and are valid
 * only as long as it is.
 */
#include "core/white_space.h"

#include <cstdint>

namespace kovra {
namespace {

bool is_space_code_point(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The byte length of the white space character at text[i], or 0.
size_t space_length(std::string_view text, size_t i) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) return is_space_code_point(b0) ? 1 : 0;
  auto cont = [&](size_t k) -> int {
    if (i + k >= text.size()) return -1;
    const auto b = static_cast<unsigned char>(text[i + k]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  if ((b0 & 0xE0) == 0xC0) {
    const int c1 = cont(1);
    if (c1 < 0) return 0;
    // C2 A0 gives (0x02 << 6) | 0x20 = 0xA0, the no-break space, so the result is 2.
    return is_space_code_point(((b0 & 0x1Fu) << 6) | static_cast<uint32_t>(c1)) ? 2 : 0;
  }
  if ((b0 & 0xF0) == 0xE0) {
    const int c1 = cont(1);
    const int c2 = cont(2);
    if (c1 < 0 || c2 < 0) return 0;
    const uint32_t c = ((b0 & 0x0Fu) << 12) | (static_cast<uint32_t>(c1) << 6) | static_cast<uint32_t>(c2);
    return is_space_code_point(c) ? 3 : 0;
  }
  return 0;  // no white space needs four bytes
}

}  // namespace

bool is_blank(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const size_t n = space_length(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    const size_t n = space_length(text, 0);
    if (n == 0) break;
    text.remove_prefix(n);
  }
  while (!text.empty()) {
    // The last character starts at the last byte that is not a continuation byte.
    size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 3 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    // The space must reach exactly to the end. For "x " followed by E2 80, start lands on E2, the
    // length is 0 and trimming stops.
    if (space_length(text, start) != text.size() - start) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> words;
  size_t start = 0;
  size_t i = 0;
  while (i < text.size()) {
    const size_t n = space_length(text, i);
    if (n == 0) {
      // Stepping by one byte is enough: a continuation byte matches none of the lead patterns, so
      // no space is found inside a longer character.
      ++i;
      continue;
    }
    if (i > start) words.push_back(text.substr(start, i - start));
    i += n;
    start = i;
  }
  if (i > start) words.push_back(text.substr(start, i - start));
  return words;
}

}  // namespace kovra
