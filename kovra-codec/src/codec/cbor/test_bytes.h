/*
 * Converts between byte vectors and hex text so that CBOR tests can spell out input and expected
 * output.
 */
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kovra::cbor::testing {

// "a2 64 6b" or "A2646B" -> bytes; spaces ignored. Test input only.
inline std::vector<uint8_t> hex(std::string_view text) {
  std::vector<uint8_t> out;
  // Holds the first digit of a pair, or -1 between pairs: "a2" stores 10, then pushes 10 * 16 + 2
  // = 162. Spaces may fall anywhere, even inside a pair.
  int hi = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

inline std::string to_hex(const std::vector<uint8_t>& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) s += ' ';
    s += kDigits[bytes[i] >> 4];
    s += kDigits[bytes[i] & 0xF];
  }
  return s;
}

}  // namespace kovra::cbor::testing
