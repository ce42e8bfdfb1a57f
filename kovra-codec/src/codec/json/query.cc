/*
 * Splits a URL query into key/value pairs and converts single values to integers or booleans for
 * read_query. parse_query_pairs cuts at the raw `&` and `=` before form_decode runs, so an escaped
 * `%26` or `%3D` lands inside a key or value and separates nothing. form_decode rebuilds the bytes
 * and then repairs them with utf8_lossy, so text is not refused here for its encoding. The
 * converters report failure by returning false with a message, and leave `out` untouched in that
 * case.
 */
#include "codec/json/query.h"

namespace kovra::json {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Replaces each maximal invalid UTF-8 subpart with U+FFFD.
std::string utf8_lossy(const std::string& in) {
  std::string out;
  out.reserve(in.size());
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const auto* end = p + in.size();
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++p;
      continue;
    }
    int need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      // The second byte has a narrower range after four lead bytes: E0 and F0 bar overlong forms,
      // ED bars surrogates, and F4 bars code points above U+10FFFF.
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      out += "\xEF\xBF\xBD";
      ++p;
      continue;
    }
    const unsigned char* q = p + 1;
    int got = 0;
    while (got < need && q < end) {
      unsigned char b = *q;
      unsigned char l = got == 0 ? lo : 0x80;
      unsigned char h = got == 0 ? hi : 0xBF;
      if (b < l || b > h) break;
      ++q;
      ++got;
    }
    if (got == need) {
      out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(q - p));
    } else {
      out += "\xEF\xBF\xBD";
    }
    // q is at least p + 1, so the loop advances, and the byte that broke a sequence is read
    // afresh: E2 82 41 gives one U+FFFD and then `A`.
    p = q;
  }
  return out;
}

// A `%` without two hex digits after it is kept as it stands, so `1%` and `%zz` come out
// unchanged.
std::string form_decode(std::string_view s, bool plus_is_space = true) {
  std::string bytes;
  bytes.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+' && plus_is_space) {
      bytes += ' ';
    } else if (c == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 &&
               hex_digit(s[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2]));
      i += 2;
    } else {
      bytes += c;
    }
  }
  // Repair waits for the whole byte string, since one character may span several escapes, as in
  // `%C3%A9`.
  return utf8_lossy(bytes);
}

bool parse_unsigned(std::string_view v, std::uint64_t max, std::uint64_t& out, std::string& error) {
  if (v.empty()) {
    error = "cannot parse integer from empty string";
    return false;
  }
  std::size_t i = 0;
  if (v[0] == '+') {
    i = 1;
    if (v.size() == 1) {
      error = "invalid digit found in string";
      return false;
    }
  }
  std::uint64_t acc = 0;
  bool overflow = false;
  for (; i < v.size(); ++i) {
    char c = v[i];
    if (c < '0' || c > '9') {
      error = "invalid digit found in string";
      return false;
    }
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests acc * 10 + d > max without wrapping; max must be at least 9. For the u32 maximum,
    // 429496729 followed by 5 fits, followed by 6 does not. Scanning goes on after an overflow, so
    // a later bad character is still reported as an invalid digit.
    if (!overflow && acc > (max - d) / 10) overflow = true;
    if (!overflow) acc = acc * 10 + d;
  }
  if (overflow) {
    error = "number too large to fit in target type";
    return false;
  }
  out = acc;
  return true;
}

}  // namespace

std::vector<QueryPair> parse_query_pairs(std::string_view query) {
  std::vector<QueryPair> pairs;
  std::size_t pos = 0;
  while (pos <= query.size()) {
    std::size_t amp = query.find('&', pos);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view piece = query.substr(pos, amp - pos);
    pos = amp + 1;
    if (piece.empty()) continue;
    std::size_t eq = piece.find('=');
    std::string_view key = piece.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    pairs.push_back(QueryPair{form_decode(key), form_decode(value), form_decode(value, false)});
  }
  return pairs;
}

std::string text_too_long_message(std::size_t size, std::size_t max_bytes) {
  return "invalid length " + std::to_string(size) + ", expected a string of at most " +
         std::to_string(max_bytes) + " bytes";
}

bool query_value_parse_u32(std::string_view value, std::uint32_t& out, std::string& error) {
  std::uint64_t v;
  if (!parse_unsigned(value, UINT32_MAX, v, error)) return false;
  out = static_cast<std::uint32_t>(v);
  return true;
}

bool query_value_parse_integer(std::string_view value, std::uint64_t& out, std::string& error) {
  return parse_unsigned(value, UINT64_MAX, out, error);
}

bool query_value_parse_bool(std::string_view value, bool& out, std::string& error) {
  if (value == "true") {
    out = true;
    return true;
  }
  if (value == "false") {
    out = false;
    return true;
  }
  error = "provided string was not `true` or `false`";
  return false;
}

}  // namespace kovra::json
