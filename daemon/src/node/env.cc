/*
 * Reads environment values, dropping those that are not UTF-8 on request, and compares text to a
 * lowercase word.
 */
#include "node/env.h"

#include <cstdint>
#include <cstdlib>

namespace kovra::node {

std::optional<std::string> process_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> env_text(const EnvLookup& env, const char* name) {
  std::optional<std::string> v = env(name);
  if (!v || !is_valid_utf8(*v)) return std::nullopt;
  return v;
}

bool lowercases_to(std::string_view text, std::string_view word) {
  static constexpr std::string_view kKelvin = "\xE2\x84\xAA";
  size_t i = 0;
  // The two texts advance at different widths: a "k" in word may use up three bytes of text, so a
  // 7-byte text can equal the 5-letter "kovra".
  for (char w : word) {
    if (i >= text.size()) return false;
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == w) {
      ++i;
    } else if (w == 'k' && text.substr(i, kKelvin.size()) == kKelvin) {
      i += kKelvin.size();
    } else {
      return false;
    }
  }
  return i == text.size();
}

}  // namespace kovra::node
