/*
 * Converts between bytes and hex text through a digit table one way and a per-character lookup the
 * other, stopping at the first bad character.
 */
#include "core/hex.h"

namespace kovra {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The offending character as text: a multi-byte UTF-8 character is shown
// whole, as the decoder's message names characters, not bytes.
std::string char_at(std::string_view text, size_t pos) {
  // The lead byte gives the length: 0xC3 means two bytes, while a stray continuation byte (0x80 to
  // 0xBF) counts as one. substr clamps at the end of the text, so a cut-off character is not read
  // past.
  unsigned char lead = static_cast<unsigned char>(text[pos]);
  size_t len = 1;
  if (lead >= 0xF0) len = 4;
  else if (lead >= 0xE0) len = 3;
  else if (lead >= 0xC0) len = 2;
  return std::string(text.substr(pos, len));
}

}  // namespace

std::string hex_encode(std::span<const uint8_t> bytes) {
  std::string out(bytes.size() * 2, '0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  return out;
}

std::string hex_encode(std::string_view bytes) {
  return hex_encode(std::span<const uint8_t>(
      reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

Result<std::vector<uint8_t>> hex_decode(std::string_view text) {
  // Checked first, so text[i + 1] below is in range for each pair; an odd length is therefore
  // reported even if a bad character is present too.
  if (text.size() % 2 != 0) return Error("Odd number of digits");
  std::vector<uint8_t> out(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = nibble(text[i]);
    if (hi < 0) return Error("Invalid character '" + char_at(text, i) + "' at position " + std::to_string(i));
    int lo = nibble(text[i + 1]);
    if (lo < 0) return Error("Invalid character '" + char_at(text, i + 1) + "' at position " + std::to_string(i + 1));
    out[i / 2] = static_cast<uint8_t>((hi << 4) | lo);
  }
  return out;
}

}  // namespace kovra
