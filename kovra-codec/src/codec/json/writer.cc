/*
 * Produces JSON text by appending to a caller's string. The append functions format single strings
 * and numbers, while JsonWriter adds the brackets, commas and indentation around them. Its first_
 * flag tells whether the current container is still empty, and level_ gives the indentation depth.
 * Callers announce each item with key or element before writing its value, since those calls place
 * the comma.
 */
#include "codec/json/writer.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace kovra::json {
namespace {

// 0: unchanged; otherwise the character after the backslash ('u' for the
// six-byte form).
constexpr auto kEscape = [] {
  // The array is wrapped in a struct because a lambda cannot return a plain array.
  struct Table {
    char v[256];
  } t{};
  // Runs first, so that the assignments below can replace the six-byte form with the short
  // escapes.
  for (int c = 0; c < 0x20; ++c) t.v[c] = 'u';
  t.v[static_cast<unsigned char>('\b')] = 'b';
  t.v[static_cast<unsigned char>('\t')] = 't';
  t.v[static_cast<unsigned char>('\n')] = 'n';
  t.v[static_cast<unsigned char>('\f')] = 'f';
  t.v[static_cast<unsigned char>('\r')] = 'r';
  t.v[static_cast<unsigned char>('"')] = '"';
  t.v[static_cast<unsigned char>('\\')] = '\\';
  return t;
}();

// Lays out shortest digits (from to_chars in scientific form) by the
// plain/scientific rule with the given plain exponent range.
void append_float_text(std::string& out, const char* sci, std::size_t len, int min_plain,
                       int max_plain) {
  const char* p = sci;
  const char* end = sci + len;
  if (*p == '-') {
    out += '-';
    ++p;
  }
  char digits[40];
  int n = 0;
  // Gathers the digits without the point: "1.25e+01" gives digits 125, n = 3 and, below, exp = 1.
  while (p < end && *p != 'e') {
    if (*p != '.') digits[n++] = *p;
    ++p;
  }
  int exp = 0;
  if (p < end) {  // 'e'
    ++p;
    bool neg = *p == '-';
    ++p;
    while (p < end) exp = exp * 10 + (*p++ - '0');
    if (neg) exp = -exp;
  }
  if (exp >= min_plain && exp <= max_plain) {
    if (exp < 0) {
      out += "0.";
      // For 1.23e-03, exp is -3, so two zeros follow the point and the result is 0.00123.
      out.append(static_cast<std::size_t>(-exp - 1), '0');
      out.append(digits, static_cast<std::size_t>(n));
    } else if (n > exp + 1) {
      // The point falls inside the digits: 125 with exp 1 becomes 12.5.
      out.append(digits, static_cast<std::size_t>(exp + 1));
      out += '.';
      out.append(digits + exp + 1, static_cast<std::size_t>(n - exp - 1));
    } else {
      out.append(digits, static_cast<std::size_t>(n));
      // Pads up to the units place: digit 1 with exp 15 gets 15 zeros. The ".0" keeps the number
      // recognisable as a float, and zero prints as 0.0.
      out.append(static_cast<std::size_t>(exp + 1 - n), '0');
      out += ".0";
    }
    return;
  }
  out += digits[0];
  if (n > 1) {
    out += '.';
    out.append(digits + 1, static_cast<std::size_t>(n - 1));
  }
  out += 'e';
  out += exp < 0 ? '-' : '+';
  char buf[8];
  // Written afresh because to_chars pads the exponent to two digits: e-07 becomes e-7.
  auto r = std::to_chars(buf, buf + sizeof buf, exp < 0 ? -exp : exp);
  out.append(buf, r.ptr);
}

}  // namespace

// True when some byte of the word is '"', '\\' or below 0x20.
inline bool word_needs_escape(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  // The XOR turns each matching byte into zero, which reduces the search to finding a zero byte.
  std::uint64_t quote = w ^ (kOnes * '"');
  std::uint64_t slash = w ^ (kOnes * '\\');
  // Subtracting sets the high bit of a byte that was too small, and the ~ terms drop bytes whose
  // high bit was already set, so UTF-8 bytes do not count. A borrow can mark a neighbouring byte,
  // but only when a lower byte is a real match, so the yes or no answer stays exact.
  std::uint64_t t = ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) |
                    ((w - kOnes * 0x20) & ~w);
  return (t & kHighs) != 0;
}

void append_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  const char* p = text.data();
  const char* end = p + text.size();
  // Start of the bytes not yet copied. Unescaped stretches are appended in one go when an escape
  // or the end is reached.
  const char* run = p;
  while (p < end) {
    if (end - p >= 8) {
      std::uint64_t w;
      // memcpy allows a load from any alignment. Byte order does not matter, as the test only asks
      // whether some byte matches.
      std::memcpy(&w, p, 8);
      if (!word_needs_escape(w)) {
        p += 8;
        continue;
      }
    }
    char e = kEscape.v[static_cast<unsigned char>(*p)];
    if (e == 0) {
      ++p;
      continue;
    }
    out.append(run, p);
    out += '\\';
    out += e;
    if (e == 'u') {
      unsigned char c = static_cast<unsigned char>(*p);
      out += "00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
    run = ++p;
  }
  out.append(run, end);
  out += '"';
}

void append_u64(std::string& out, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_i64(std::string& out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_u128(std::string& out, u128 v) {
  // This path also takes zero, for which the digit loop below would write nothing.
  if (v <= UINT64_MAX) {
    append_u64(out, static_cast<std::uint64_t>(v));
    return;
  }
  // The largest 128-bit value has 39 digits. They are produced from the last to the first, so the
  // buffer fills from its end.
  char buf[40];
  char* p = buf + sizeof buf;
  while (v != 0) {
    *--p = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  }
  out.append(p, buf + sizeof buf);
}

void append_f64(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  // Exponents -5 to 15 print in plain form: 1e15 is 1000000000000000.0 and 1e16 is 1e+16.
  append_float_text(out, buf, static_cast<std::size_t>(r.ptr - buf), -5, 15);
}

void append_f32(std::string& out, float v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[64];
  // The float overload gives the shortest digits that identify the float, so 0.1f prints as 0.1.
  // The plain range is narrower at the top than for doubles: 1e13f already prints as 1e+13.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  append_float_text(out, buf, static_cast<std::size_t>(r.ptr - buf), -6, 12);
}

void JsonWriter::newline_indent(int level) {
  out_ += '\n';
  out_.append(static_cast<std::size_t>(level) * 2, ' ');
}

void JsonWriter::open(char c) {
  out_ += c;
  ++level_;
  first_ = true;
}

void JsonWriter::close(char c) {
  --level_;
  // first_ is still true if nothing was written inside, so empty containers close as [] or {} on
  // the same line.
  if (pretty_ && !first_) newline_indent(level_);
  out_ += c;
  // The closed container was itself an item of its parent, so the next sibling needs a comma.
  first_ = false;
}

void JsonWriter::key(std::string_view key) {
  if (pretty_) {
    if (!first_) out_ += ',';
    newline_indent(level_);
    append_string(out_, key);
    out_ += ": ";
  } else {
    if (!first_) out_ += ',';
    append_string(out_, key);
    out_ += ':';
  }
  first_ = false;
}

void JsonWriter::element() {
  if (!first_) out_ += ',';
  if (pretty_) newline_indent(level_);
  first_ = false;
}

}  // namespace kovra::json
