#include "core/utf8.h"

#include <cstdint>

namespace kovra {
namespace {

// Length of the valid sequence starting at s[i], or 0 with *bad set to the
// number of bytes that form the maximal invalid subpart there.
size_t sequence_length(const unsigned char* s, size_t n, size_t i, size_t* bad) {
  const unsigned char c = s[i];
  if (c < 0x80) return 1;
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    *bad = 1;
    return 0;
  }
  for (size_t k = 1; k < len; ++k) {
    const bool in_range = i + k < n && (k == 1 ? (s[i + k] >= lo && s[i + k] <= hi) : (s[i + k] & 0xC0) == 0x80);
    if (!in_range) {
      *bad = k;
      return 0;
    }
  }
  return len;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t i = 0;
  while (i < bytes.size()) {
    size_t bad = 0;
    const size_t len = sequence_length(s, bytes.size(), i, &bad);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    size_t bad = 0;
    const size_t len = sequence_length(s, bytes.size(), i, &bad);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(bytes.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::string_view utf8_prefix(std::string_view bytes, std::size_t max_bytes) {
  if (bytes.size() <= max_bytes) return bytes;
  // A continuation byte right after the cut means the cut splits a
  // sequence: step back to its lead byte (a sequence has at most three
  // continuation bytes).
  std::size_t cut = max_bytes;
  for (int back = 0; back < 4 && cut > 0; ++back) {
    if ((static_cast<unsigned char>(bytes[cut]) & 0xC0) != 0x80) return bytes.substr(0, cut);
    --cut;
  }
  return bytes.substr(0, max_bytes);
}

}  // namespace kovra
