/*
 * Pulls values out of JSON text one at a time, in a single forward pass with a cursor over the
 * caller's buffer. Callers walk containers with next_element or next_key and read each value with
 * a typed reader or skip_value; enter and leave bracket a container and keep its depth and element
 * count. Failures go through fail_at, which stores the first error with its line, column and path
 * and returns false. A failed call does not restore cursor, depth or path, so reading should stop
 * there.
 */
#include "codec/json/reader.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "codec/json/writer.h"

namespace kovra::json {
namespace {

// Indexed by the numeric value of Code, so both must keep the same order. The four EOF texts lead
// because fail_here and fail_peek class a code as eof when it is <= Code::eof_value.
constexpr const char* kCodeText[] = {
    "EOF while parsing a list",
    "EOF while parsing an object",
    "EOF while parsing a string",
    "EOF while parsing a value",
    "expected `:`",
    "expected `,` or `]`",
    "expected `,` or `}`",
    "expected ident",
    "expected value",
    "invalid escape",
    "invalid number",
    "number out of range",
    "invalid unicode code point",
    "control character (\\u0000-\\u001F) found while parsing a string",
    "key must be a string",
    "lone leading surrogate in hex escape",
    "unexpected end of hex escape",
    "trailing comma",
    "trailing characters",
    "recursion limit exceeded",
};

inline bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// True when some byte of the word is '"', '\\' or below 0x20.
inline bool word_needs_attention(std::uint64_t w) {
  // XOR turns a matching byte into zero, and subtracting 1 from zero sets its high bit, while `&
  // ~x` drops bytes whose high bit was already set. A borrow into the next byte starts only at a
  // real hit, so the yes or no answer is exact even if further bytes get flagged, and it does not
  // depend on byte order.
  std::uint64_t quote = w ^ (kOnes * '"');
  std::uint64_t slash = w ^ (kOnes * '\\');
  std::uint64_t t = ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) |
                    ((w - kOnes * 0x20) & ~w);
  return (t & kHighs) != 0;
}

inline bool string_special(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return u < 0x20 || c == '"' || c == '\\';
}

// Advances p to the first '"', '\\' or control byte, or to end.
inline const char* scan_string(const char* p, const char* end) {
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    // The word test does not say which byte matched; the byte loop below finds it, and also
    // handles a tail shorter than 8 bytes.
    if (word_needs_attention(w)) break;
    p += 8;
  }
  while (p < end && !string_special(*p)) ++p;
  return p;
}

// Strict check: stray continuation bytes, cut sequences, overlong forms, surrogates and values
// above U+10FFFF all fail. Words without a high bit are pure ASCII and pass eight bytes at a time.
bool valid_utf8(const char* s, std::size_t n) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s);
  const unsigned char* end = p + n;
  while (p < end) {
    if (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      if ((w & kHighs) == 0) {
        p += 8;
        continue;
      }
    }
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int len;
    std::uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (end - p < len) return false;
    for (int i = 1; i < len; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    // Two-byte forms need no test here since leads C0 and C1 were refused above. E0 80 80 decodes
    // to 0 and fails as overlong; ED A0 80 decodes to D800 and fails as a surrogate.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    p += len;
  }
  return true;
}

// Expects a code point that is no surrogate and at most U+10FFFF; parse_escape ensures both.
// U+20AC takes the three-byte branch and becomes E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string describe_number(const JsonNumber& n) {
  std::string d;
  switch (n.kind) {
    case JsonNumber::Kind::u64:
      d = "integer `";
      append_u64(d, n.u);
      break;
    case JsonNumber::Kind::i64:
      d = "integer `";
      append_i64(d, n.i);
      break;
    case JsonNumber::Kind::f64:
      d = "floating point `";
      append_f64(d, n.f);
      break;
  }
  d += '`';
  return d;
}

// Nearest double of a JSON number text; false when its magnitude is beyond
// the double range.
bool text_to_double(const char* first, const char* last, double& out) {
  auto r = std::from_chars(first, last, out);
  // Any other outcome falls through to strtod, which needs the terminated copy made below: `1e400`
  // becomes infinity and is refused, while `1e-400` becomes 0 and is accepted.
  if (r.ec == std::errc()) return std::isfinite(out);
  // Out of range: strtod tells overflow (inf) from underflow (0/denormal).
  std::string copy(first, last);
  out = std::strtod(copy.c_str(), nullptr);
  return std::isfinite(out);
}

}  // namespace

// Keeps pointers into the input rather than a copy, so the buffer must outlive the reader and the
// string views it hands out.
JsonReader::JsonReader(std::string_view input, bool track_path)
    : begin_(input.data()),
      cur_(input.data()),
      end_(input.data() + input.size()),
      track_path_(track_path) {
  // Arrays read without enter() (a record's array form inside a tagged
  // packet) count on this level, which no bound covers.
  levels_[0] = {0, kUnboundedElements};
  if (track_path_) path_.reserve(8);
}

// ---------------------------------------------------------------- errors

bool JsonReader::fail_at(std::size_t offset, JsonErrorCategory category, std::string message) {
  // The first error wins, so a caller higher up may report its own failure without hiding the
  // cause.
  if (error_) return false;
  JsonReadError e;
  e.message = std::move(message);
  e.category = category;
  std::size_t start_of_line = 0;
  std::size_t line = 1;
  for (std::size_t i = 0; i < offset; ++i) {
    if (begin_[i] == '\n') {
      ++line;
      start_of_line = i + 1;
    }
  }
  e.line = line;
  e.column = offset - start_of_line;
  if (track_path_) {
    for (const Step& s : path_) {
      JsonPathStep step;
      if (!s.is_key) {
        step.kind = JsonPathStep::Kind::index;
        step.index = s.index;
      } else if (s.decoded) {
        step.kind = JsonPathStep::Kind::key;
        step.key = step_keys_[s.index];
      } else {
        step.kind = JsonPathStep::Kind::key;
        // Re-decode the key text from the input; it was read without error.
        JsonReader sub(std::string_view(begin_ + s.index + 1,
                                        static_cast<std::size_t>(end_ - begin_) - s.index - 1),
                       false);
        std::string_view view;
        // The view may point into sub's scratch buffer, so the key is copied before sub is
        // destroyed.
        if (sub.parse_string_body(view)) step.key = std::string(view);
      }
      e.path.push_back(std::move(step));
    }
  }
  error_ = std::move(e);
  return false;
}

// Reports the position of the last byte consumed, so callers step over an offending byte before
// calling. fail_peek is the counterpart for a byte that is still unread.
bool JsonReader::fail_here(Code code) {
  auto c = static_cast<std::size_t>(code);
  JsonErrorCategory cat = code <= Code::eof_value ? JsonErrorCategory::eof : JsonErrorCategory::syntax;
  return fail_at(offset(), cat, kCodeText[c]);
}

bool JsonReader::fail_peek(Code code) {
  auto c = static_cast<std::size_t>(code);
  JsonErrorCategory cat = code <= Code::eof_value ? JsonErrorCategory::eof : JsonErrorCategory::syntax;
  // Counts the unread byte at cur_ as well, so the column names it: in `[1 2]` the `2` sits at
  // offset 3 and is reported at column 4. At the end of input there is no such byte to add.
  std::size_t off = cur_ < end_ ? offset() + 1 : offset();
  return fail_at(off, cat, kCodeText[c]);
}

bool JsonReader::fail_data(std::string message) {
  return fail_at(offset(), JsonErrorCategory::data, std::move(message));
}

bool JsonReader::fail_invalid_value(const JsonNumber& n, std::string_view expected) {
  std::string m = "invalid value: " + describe_number(n) + ", expected ";
  m += expected;
  return fail_data(std::move(m));
}

bool JsonReader::fail_missing_field(std::string_view key) {
  std::string m = "missing field `";
  m += key;
  m += '`';
  return fail_data(std::move(m));
}

// Steps over white space after the key first, so the reported position lies just before the next
// token.
bool JsonReader::fail_duplicate_field(std::string_view key) {
  std::string m = "duplicate field `";
  m += key;
  m += '`';
  while (cur_ < end_ && is_ws(*cur_)) ++cur_;
  return fail_data(std::move(m));
}

bool JsonReader::fail_invalid_length(std::size_t count, std::string_view expected) {
  std::string m = "invalid length " + std::to_string(count) + ", expected ";
  m += expected;
  return fail_data(std::move(m));
}

bool JsonReader::fail_eof_value() { return fail_peek(Code::eof_value); }

// Consumes a scalar in order to name it, so the error that follows is placed after the scalar; for
// an array or object the cursor stays on the bracket. Returns false with an error already stored
// when the value itself is malformed.
bool JsonReader::describe_value(std::string& desc) {
  char c = cur_ < end_ ? *cur_ : '\0';
  switch (c) {
    case 'n':
      ++cur_;
      if (!parse_ident("ull")) return false;
      desc = "null";
      return true;
    case 't':
      ++cur_;
      if (!parse_ident("rue")) return false;
      desc = "boolean `true`";
      return true;
    case 'f':
      ++cur_;
      if (!parse_ident("alse")) return false;
      desc = "boolean `false`";
      return true;
    case '"': {
      ++cur_;
      std::string_view view;
      if (!parse_string_body(view)) return false;
      desc = "string ";
      append_string(desc, view);
      return true;
    }
    case '[':
      desc = "sequence";
      return true;
    case '{':
      desc = "map";
      return true;
    default:
      break;
  }
  if (c == '-' || is_digit(c)) {
    const char* start = cur_;
    bool negative = c == '-';
    if (negative) ++cur_;
    JsonNumber n;
    if (!parse_number_after_sign(negative, start, n)) return false;
    desc = describe_number(n);
    return true;
  }
  return fail_peek(Code::expected_value);
}

bool JsonReader::fail_invalid_type(std::string_view expected) {
  std::string desc;
  // Malformed input takes precedence over a type mismatch: `nulx` where a string is wanted gives
  // `expected ident`.
  if (!describe_value(desc)) return false;
  std::string m = "invalid type: " + desc + ", expected ";
  m += expected;
  return fail_data(std::move(m));
}

// ---------------------------------------------------------------- basics

int JsonReader::peek() {
  while (cur_ < end_ && is_ws(*cur_)) ++cur_;
  // The cast keeps a 0xFF byte at 255, apart from the -1 that means end of input.
  return cur_ < end_ ? static_cast<unsigned char>(*cur_) : -1;
}

// Takes the letters that remain after the caller consumed the first one, such as `rue` for `true`.
// It does not look at what follows the literal; the next read does.
bool JsonReader::parse_ident(const char* rest) {
  for (const char* p = rest; *p; ++p) {
    if (cur_ == end_) return fail_here(Code::eof_value);
    if (*cur_++ != *p) return fail_here(Code::expected_ident);
  }
  return true;
}

// Called with the cursor still on the opening bracket, which is where fail_peek then points. Each
// success needs a matching leave().
bool JsonReader::enter() {
  // depth_ counts down and 0 is refused, so a container that gets past this line has an index
  // below kMaxDepth.
  if (--depth_ == 0) return fail_peek(Code::recursion_limit);
  levels_[kMaxDepth - depth_] = {0, element_limit_};
  // element_limit_ applies to one container, the one just entered; the next one gets the default
  // again unless a new limit is set.
  element_limit_ = default_element_limit_;
  return true;
}

bool JsonReader::charge(std::size_t bytes) {
  if (decoded_memory_ == nullptr) return true;
  // One take per few KiB keeps the budget's atomics off the hot path.
  constexpr std::size_t kStep = 4096;
  // Sizes add up until they reach kStep and are then taken together: 3000 and then 2000 bytes lead
  // to one take of 5000. A remainder under 4096 stays uncounted in the budget until later charges
  // push it over.
  decoded_uncounted_ += bytes;
  if (decoded_uncounted_ < kStep) return true;
  const std::size_t n = decoded_uncounted_;
  decoded_uncounted_ = 0;
  if (decoded_memory_->take(n)) return true;
  return fail_at(offset(), JsonErrorCategory::memory, std::string(kDecodedMemoryRefusal));
}

// Reads on to the end of the container so that the message gives its real size: with a limit of 2,
// `[1,2,3,4]` reports length 4. A syntax error met on the way is reported instead. It returns
// false on every path.
bool JsonReader::fail_too_many(bool object) {
  const std::size_t limit = levels_[kMaxDepth - depth_].limit;
  std::size_t count = limit + 1;
  // The element past the bound is next (for an object: its key was read).
  for (;;) {
    if (object && !object_colon()) return false;
    if (!skip_value()) return false;
    int c = peek();
    if (c == (object ? '}' : ']')) {
      ++cur_;
      break;
    }
    if (c != ',') {
      if (c == -1) return fail_peek(object ? Code::eof_object : Code::eof_list);
      return fail_peek(object ? Code::expected_object_comma_or_end : Code::expected_list_comma_or_end);
    }
    ++cur_;
    ++count;
    if (object) {
      if (peek() != '"') return fail_peek(Code::key_must_be_string);
      ++cur_;
      if (!skip_string_body()) return false;
    }
  }
  return fail_invalid_length(count, object ? "a map of at most " + std::to_string(limit) + " entries"
                                           : "a sequence of at most " + std::to_string(limit) + " elements");
}

bool JsonReader::finish() {
  if (peek() != -1) return fail_peek(Code::trailing_characters);
  return true;
}

// Stores just the offset of the key's opening quote; fail_at decodes it if an error occurs. Call
// it before reading the value, since a nested key overwrites last_key_offset_.
void JsonReader::push_last_key() {
  if (track_path_) path_.push_back(Step{last_key_offset_, 1, 0});
}

void JsonReader::push_key_text(std::string_view key) {
  if (!track_path_) return;
  // The step holds the index the key is about to get in step_keys_. Both vectors grow and shrink
  // as stacks, so pushes and pops must be paired in strict reverse order.
  path_.push_back(Step{step_keys_.size(), 1, 1});
  step_keys_.emplace_back(key);
}

void JsonReader::pop() {
  if (!track_path_) return;
  if (path_.back().decoded) step_keys_.pop_back();
  path_.pop_back();
}

void JsonReader::push_index(std::size_t index) {
  if (track_path_) path_.push_back(Step{index, 0, 0});
}

// ---------------------------------------------------------------- strings

bool JsonReader::parse_hex4(std::uint16_t& out) {
  std::uint16_t n = 0;
  for (int i = 0; i < 4; ++i) {
    if (cur_ == end_) return fail_here(Code::eof_string);
    // The byte is consumed before it is judged, so a bad digit is included in the reported column.
    int h = hex_value(*cur_++);
    if (h < 0) return fail_here(Code::unexpected_end_of_hex_escape);
    n = static_cast<std::uint16_t>((n << 4) | h);
  }
  out = n;
  return true;
}

bool JsonReader::parse_escape() {
  if (cur_ == end_) return fail_here(Code::eof_string);
  char c = *cur_++;
  switch (c) {
    case '"': scratch_ += '"'; return true;
    case '\\': scratch_ += '\\'; return true;
    case '/': scratch_ += '/'; return true;
    case 'b': scratch_ += '\b'; return true;
    case 'f': scratch_ += '\f'; return true;
    case 'n': scratch_ += '\n'; return true;
    case 'r': scratch_ += '\r'; return true;
    case 't': scratch_ += '\t'; return true;
    case 'u': break;
    default: return fail_here(Code::invalid_escape);
  }
  std::uint16_t n;
  if (!parse_hex4(n)) return false;
  if (n >= 0xDC00 && n <= 0xDFFF) return fail_here(Code::invalid_unicode);
  if (n >= 0xD800 && n <= 0xDBFF) {
    if (end_ - cur_ < 2 || cur_[0] != '\\' || cur_[1] != 'u') {
      if (cur_ == end_) return fail_here(Code::eof_string);
      return fail_here(Code::lone_leading_surrogate);
    }
    cur_ += 2;
    std::uint16_t low;
    if (!parse_hex4(low)) return false;
    if (low < 0xDC00 || low > 0xDFFF) return fail_here(Code::lone_leading_surrogate);
    std::uint32_t cp = 0x10000 + ((static_cast<std::uint32_t>(n) - 0xD800) << 10) + (low - 0xDC00);
    append_utf8(scratch_, cp);
    return true;
  }
  append_utf8(scratch_, n);
  return true;
}

// Starts just after the opening quote and consumes the closing one. Without escapes the view
// points straight into the input; otherwise it points into scratch_ and lasts until another
// escaped string is parsed, so copy it if it must live longer.
bool JsonReader::parse_string_body(std::string_view& view) {
  const char* start = cur_;
  bool escaped = false;
  for (;;) {
    cur_ = scan_string(cur_, end_);
    if (cur_ == end_) return fail_here(Code::eof_string);
    char c = *cur_;
    if (c == '"') {
      if (escaped) {
        scratch_.append(start, cur_);
        view = scratch_;
      } else {
        view = std::string_view(start, static_cast<std::size_t>(cur_ - start));
      }
      ++cur_;
      // Checked once over the complete text, after the closing quote is consumed, so the error
      // position is the end of the string and not the bad byte.
      if (!valid_utf8(view.data(), view.size())) return fail_here(Code::invalid_unicode);
      return true;
    }
    if (c == '\\') {
      if (!escaped) {
        scratch_.clear();
        escaped = true;
      }
      // Copies the plain run before the escape; parse_escape then appends the decoded character,
      // and start moves past it for the next run.
      scratch_.append(start, cur_);
      ++cur_;
      if (!parse_escape()) return false;
      start = cur_;
      continue;
    }
    ++cur_;
    return fail_here(Code::control_character);
  }
}

// Walks the same string grammar without building text. Escapes are checked for form alone:
// surrogate pairing and UTF-8 validity are left to parse_string_body.
bool JsonReader::skip_string_body() {
  for (;;) {
    cur_ = scan_string(cur_, end_);
    if (cur_ == end_) return fail_here(Code::eof_string);
    char c = *cur_;
    if (c == '"') {
      ++cur_;
      return true;
    }
    if (c != '\\') return fail_here(Code::control_character);
    ++cur_;
    if (cur_ == end_) return fail_here(Code::eof_string);
    char e = *cur_++;
    switch (e) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        break;
      case 'u': {
        std::uint16_t n;
        if (!parse_hex4(n)) return false;
        break;
      }
      default:
        return fail_here(Code::invalid_escape);
    }
  }
}

bool JsonReader::read_string(std::string& out) {
  int c = peek();
  if (c == -1) return fail_eof_value();
  if (c != '"') return fail_invalid_type("a string");
  ++cur_;
  std::string_view view;
  if (!parse_string_body(view)) return false;
  if (view.size() > text_limit_) {
    return fail_invalid_length(view.size(),
                               "a string of at most " + std::to_string(text_limit_) + " bytes");
  }
  out.assign(view.data(), view.size());
  // What lives past the string object itself: its heap block.
  if (out.capacity() > std::string().capacity() && !charge(heap_block_bytes(out.capacity() + 1))) return false;
  return true;
}

// ---------------------------------------------------------------- numbers

bool JsonReader::scan_number_after_sign(const char*& int_end, bool& is_float) {
  if (cur_ == end_) return fail_here(Code::eof_value);
  char c = *cur_++;
  if (c == '0') {
    // A leading zero must stand alone, so `01` fails while `0`, `0.5` and `0e1` go on.
    if (cur_ < end_ && is_digit(*cur_)) return fail_peek(Code::invalid_number);
  } else if (c >= '1' && c <= '9') {
    while (cur_ < end_ && is_digit(*cur_)) ++cur_;
  } else {
    return fail_here(Code::invalid_number);
  }
  int_end = cur_;
  is_float = false;
  if (cur_ < end_ && *cur_ == '.') {
    ++cur_;
    if (cur_ == end_) return fail_peek(Code::eof_value);
    if (!is_digit(*cur_)) return fail_peek(Code::invalid_number);
    while (cur_ < end_ && is_digit(*cur_)) ++cur_;
    is_float = true;
  }
  if (cur_ < end_ && (*cur_ == 'e' || *cur_ == 'E')) {
    ++cur_;
    if (cur_ < end_ && (*cur_ == '+' || *cur_ == '-')) ++cur_;
    if (cur_ == end_) return fail_here(Code::eof_value);
    if (!is_digit(*cur_)) {
      ++cur_;
      return fail_here(Code::invalid_number);
    }
    while (cur_ < end_ && is_digit(*cur_)) ++cur_;
    is_float = true;
  }
  return true;
}

bool JsonReader::parse_number_after_sign(bool negative, const char* start, JsonNumber& out) {
  const char* digits = cur_;
  const char* int_end = nullptr;
  bool is_float = false;
  if (!scan_number_after_sign(int_end, is_float)) return false;
  // The largest u64 has 20 digits, so a longer integer cannot fit and goes directly to the double
  // path. A 20-digit one may still overflow, which the loop detects, and then takes that path too.
  if (!is_float && int_end - digits <= 20) {
    std::uint64_t v = 0;
    bool overflow = false;
    for (const char* p = digits; p < int_end; ++p) {
      std::uint64_t d = static_cast<std::uint64_t>(*p - '0');
      if (v > (UINT64_MAX - d) / 10) {
        overflow = true;
        break;
      }
      v = v * 10 + d;
    }
    if (!overflow) {
      if (!negative) {
        out.kind = JsonNumber::Kind::u64;
        out.u = v;
        return true;
      }
      // ~v + 1 negates in unsigned arithmetic, so a magnitude of 2^63 gives the smallest i64
      // without signed overflow. Larger magnitudes fall through and become doubles.
      if (v != 0 && v <= (std::uint64_t{1} << 63)) {
        out.kind = JsonNumber::Kind::i64;
        out.i = static_cast<std::int64_t>(~v + 1);
        return true;
      }
      // An integer has no negative zero, so `-0` becomes a double to keep its sign; read_unsigned
      // and read_signed therefore refuse it as floating point.
      if (v == 0) {
        out.kind = JsonNumber::Kind::f64;
        out.f = -0.0;
        return true;
      }
    }
  }
  out.kind = JsonNumber::Kind::f64;
  if (!text_to_double(start, cur_, out.f)) return fail_here(Code::number_out_of_range);
  return true;
}

bool JsonReader::read_number(JsonNumber& out, std::string_view expected) {
  int c = peek();
  if (c == -1) return fail_eof_value();
  const char* start = cur_;
  if (c == '-') {
    ++cur_;
    return parse_number_after_sign(true, start, out);
  }
  if (is_digit(static_cast<char>(c))) return parse_number_after_sign(false, start, out);
  return fail_invalid_type(expected);
}

bool JsonReader::read_unsigned(std::uint64_t max, std::string_view expected, std::uint64_t& out) {
  JsonNumber n;
  if (!read_number(n, expected)) return false;
  // Negative or too large integers are an invalid value, whereas anything held as a double is an
  // invalid type. That includes `1.0` and integers too large for 64 bits.
  switch (n.kind) {
    case JsonNumber::Kind::u64:
      if (n.u > max) return fail_invalid_value(n, expected);
      out = n.u;
      return true;
    case JsonNumber::Kind::i64:
      return fail_invalid_value(n, expected);
    case JsonNumber::Kind::f64:
      break;
  }
  return fail_data("invalid type: " + describe_number(n) + ", expected " + std::string(expected));
}

bool JsonReader::read_signed(std::int64_t min, std::int64_t max, std::string_view expected,
                             std::int64_t& out) {
  JsonNumber n;
  if (!read_number(n, expected)) return false;
  switch (n.kind) {
    case JsonNumber::Kind::u64:
      // The cast requires max to be non-negative. The i64 kind holds negative numbers alone, so
      // that branch has just min to check.
      if (n.u > static_cast<std::uint64_t>(max)) return fail_invalid_value(n, expected);
      out = static_cast<std::int64_t>(n.u);
      return true;
    case JsonNumber::Kind::i64:
      if (n.i < min) return fail_invalid_value(n, expected);
      out = n.i;
      return true;
    case JsonNumber::Kind::f64:
      break;
  }
  return fail_data("invalid type: " + describe_number(n) + ", expected " + std::string(expected));
}

// Parses its own digits because JsonNumber stops at 64 bits. It reads an integer part and no more:
// a `.` or `e` after the digits is left for whatever reads next to refuse.
bool JsonReader::read_u128(u128& out) {
  int c = peek();
  if (c == -1) return fail_eof_value();
  if (c == '-') return fail_peek(Code::number_out_of_range);
  ++cur_;
  if (c == '0') {
    if (cur_ < end_ && is_digit(*cur_)) return fail_peek(Code::invalid_number);
    out = 0;
    return true;
  }
  if (c < '1' || c > '9') return fail_here(Code::invalid_number);
  u128 v = static_cast<u128>(c - '0');
  bool overflow = false;
  const u128 max = ~static_cast<u128>(0);
  while (cur_ < end_ && is_digit(*cur_)) {
    unsigned d = static_cast<unsigned>(*cur_++ - '0');
    // After an overflow the remaining digits are still consumed, which places the error at the end
    // of the number.
    if (v > (max - d) / 10) overflow = true;
    if (!overflow) v = v * 10 + d;
  }
  if (overflow) return fail_here(Code::number_out_of_range);
  out = v;
  return true;
}

bool JsonReader::read_f64(double& out, std::string_view expected) {
  JsonNumber n;
  if (!read_number(n, expected)) return false;
  switch (n.kind) {
    case JsonNumber::Kind::u64: out = static_cast<double>(n.u); break;
    case JsonNumber::Kind::i64: out = static_cast<double>(n.i); break;
    case JsonNumber::Kind::f64: out = n.f; break;
  }
  return true;
}

bool JsonReader::read_f32(float& out, std::string_view expected) {
  JsonNumber n;
  if (!read_number(n, expected)) return false;
  switch (n.kind) {
    // Integers go directly to float rather than through double, so they are rounded once.
    case JsonNumber::Kind::u64: out = static_cast<float>(n.u); break;
    case JsonNumber::Kind::i64: out = static_cast<float>(n.i); break;
    case JsonNumber::Kind::f64: out = static_cast<float>(n.f); break;
  }
  return true;
}

// ---------------------------------------------------------------- literals

bool JsonReader::read_bool(bool& out) {
  int c = peek();
  if (c == -1) return fail_eof_value();
  if (c == 't') {
    ++cur_;
    if (!parse_ident("rue")) return false;
    out = true;
    return true;
  }
  if (c == 'f') {
    ++cur_;
    if (!parse_ident("alse")) return false;
    out = false;
    return true;
  }
  return fail_invalid_type("a boolean");
}

// Consumes input only when the next byte is `n`. Otherwise, including at the end of input, it
// succeeds with is_null false and leaves the problem, if any, to the value reader that follows.
bool JsonReader::read_null(bool& is_null) {
  if (peek() == 'n') {
    ++cur_;
    if (!parse_ident("ull")) return false;
    is_null = true;
    return true;
  }
  is_null = false;
  return true;
}

// Accepts a variant as a plain string or as an object with that name as its one key and null as
// its value: `"a"` and `{"a":null}` give the same index. An unknown name is refused with the list
// of allowed ones.
bool JsonReader::read_unit_variant(std::span<const std::string_view> names, std::size_t& index) {
  auto unknown = [&](std::string_view name) {
    std::string m = "unknown variant `";
    m += name;
    m += "`, expected ";
    if (names.size() == 2) {
      m += "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
    } else {
      if (names.size() > 2) m += "one of ";
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) m += ", ";
        m += "`" + std::string(names[i]) + "`";
      }
    }
    return fail_data(std::move(m));
  };
  auto lookup = [&](std::string_view name) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) {
        index = i;
        return true;
      }
    }
    return false;
  };
  int c = peek();
  if (c == -1) return fail_eof_value();
  if (c == '"') {
    ++cur_;
    std::string_view name;
    if (!parse_string_body(name)) return false;
    if (!lookup(name)) return unknown(name);
    return true;
  }
  if (c != '{') return fail_peek(Code::expected_value);
  if (!enter()) return false;
  ++cur_;
  c = peek();
  if (c == -1) return fail_eof_value();
  if (c != '"') return fail_invalid_type("variant identifier");
  last_key_offset_ = offset();
  ++cur_;
  std::string_view name;
  if (!parse_string_body(name)) return false;
  if (!lookup(name)) return unknown(name);
  if (!object_colon()) return false;
  // From here to pop() the variant's name is part of the path, so an error in its value names it.
  push_last_key();
  c = peek();
  if (c == -1) return fail_eof_value();
  if (c != 'n') return fail_invalid_type("unit");
  ++cur_;
  if (!parse_ident("ull")) return false;
  pop();
  c = peek();
  if (c == -1) return fail_here(Code::eof_object);
  if (c != '}') return fail_here(Code::expected_value);
  ++cur_;
  leave();
  return true;
}

// ---------------------------------------------------------------- containers

int JsonReader::next_element(bool& first) {
  int c = peek();
  if (c == ']') return 0;
  if (c == ',' && !first) {
    ++cur_;
    c = peek();
  } else if (c == -1) {
    fail_peek(Code::eof_list);
    return -1;
  } else if (!first) {
    fail_peek(Code::expected_list_comma_or_end);
    return -1;
  } else {
    first = false;
  }
  if (c == ']') {
    fail_peek(Code::trailing_comma);
    return -1;
  }
  if (c == -1) {
    fail_peek(Code::eof_value);
    return -1;
  }
  // Counts the element before it is read, so one past the limit is refused without being decoded.
  Level& level = levels_[kMaxDepth - depth_];
  if (++level.count > level.limit) {
    fail_too_many(false);
    return -1;
  }
  return 1;
}

// Also serves callers that stop after a fixed number of elements: an extra element shows up here
// as trailing characters, and a comma right before `]` as a trailing comma.
bool JsonReader::end_array() {
  int c = peek();
  if (c == ']') {
    ++cur_;
    return true;
  }
  if (c == ',') {
    ++cur_;
    if (peek() == ']') return fail_peek(Code::trailing_comma);
    return fail_peek(Code::trailing_characters);
  }
  if (c == -1) return fail_peek(Code::eof_list);
  return fail_peek(Code::trailing_characters);
}

bool JsonReader::object_colon() {
  int c = peek();
  if (c == ':') {
    ++cur_;
    return true;
  }
  if (c == -1) return fail_peek(Code::eof_object);
  return fail_peek(Code::expected_colon);
}

// The object counterpart of next_element, with the same return values; `}` is left unread. After a
// 1 the colon is still ahead, so object_colon comes next. The key may be a view into scratch_, so
// match or copy it before reading the value.
int JsonReader::next_key(bool& first, std::string_view& key) {
  int c = peek();
  if (c == '}') return 0;
  if (c == ',' && !first) {
    ++cur_;
    c = peek();
  } else if (c == -1) {
    fail_peek(Code::eof_object);
    return -1;
  } else if (!first) {
    fail_peek(Code::expected_object_comma_or_end);
    return -1;
  } else {
    first = false;
  }
  if (c == '"') {
    last_key_offset_ = offset();
    ++cur_;
    if (!parse_string_body(key)) return -1;
    Level& level = levels_[kMaxDepth - depth_];
    // The key has been read but not its colon, which is the state fail_too_many expects for an
    // object.
    if (++level.count > level.limit) {
      fail_too_many(true);
      return -1;
    }
    return 1;
  }
  if (c == '}') {
    fail_peek(Code::trailing_comma);
  } else if (c == -1) {
    fail_peek(Code::eof_value);
  } else {
    fail_peek(Code::key_must_be_string);
  }
  return -1;
}

// ---------------------------------------------------------------- skipping

bool JsonReader::skip_value() {
  // Enclosing containers as a byte stack, so that depth costs no native
  // stack; the depth budget bounds it as for values that are read.
  std::string stack;
  for (;;) {
    int c = peek();
    // Holds the container being worked on while it is off the stack; 0 means that a scalar was
    // just skipped.
    char frame = 0;
    switch (c) {
      case -1:
        return fail_eof_value();
      case 'n':
        ++cur_;
        if (!parse_ident("ull")) return false;
        break;
      case 't':
        ++cur_;
        if (!parse_ident("rue")) return false;
        break;
      case 'f':
        ++cur_;
        if (!parse_ident("alse")) return false;
        break;
      case '"':
        ++cur_;
        if (!skip_string_body()) return false;
        break;
      case '[':
      case '{':
        if (!enter()) return false;
        frame = static_cast<char>(c);
        ++cur_;
        break;
      default:
        // The number is scanned but not converted, so `1e999` can be skipped although read_f64
        // refuses it.
        if (c == '-' || is_digit(static_cast<char>(c))) {
          if (c == '-') ++cur_;
          const char* int_end = nullptr;
          bool is_float = false;
          if (!scan_number_after_sign(int_end, is_float)) return false;
          break;
        }
        return fail_peek(Code::expected_value);
    }
    bool accept_comma;
    if (frame != 0) {
      // Right after an opening bracket a comma is not allowed, but an immediate close is. For
      // `[1,{}]` the inner loop closes `{}` at once, takes `[` back from the stack, and then
      // closes that too.
      accept_comma = false;
    } else if (!stack.empty()) {
      frame = stack.back();
      stack.pop_back();
      accept_comma = true;
    } else {
      return true;
    }
    // Close finished containers until a comma or a new first entry.
    for (;;) {
      c = peek();
      if (c == ',' && accept_comma) {
        ++cur_;
        break;
      }
      if ((c == ']' && frame == '[') || (c == '}' && frame == '{')) {
        ++cur_;
        leave();
        if (stack.empty()) return true;
        frame = stack.back();
        stack.pop_back();
        accept_comma = true;
        continue;
      }
      if (c == -1) return fail_peek(frame == '[' ? Code::eof_list : Code::eof_object);
      if (accept_comma) {
        return fail_peek(frame == '[' ? Code::expected_list_comma_or_end
                                      : Code::expected_object_comma_or_end);
      }
      // Reached just after an opening bracket, when the first entry is next; whether it is a valid
      // value is decided by the outer loop.
      break;
    }
    if (frame == '{') {
      // Reads the key and colon here, so the outer loop always starts at a value. After a comma
      // this also refuses `}` as a missing key.
      c = peek();
      if (c == -1) return fail_peek(Code::eof_object);
      if (c != '"') return fail_peek(Code::key_must_be_string);
      ++cur_;
      if (!skip_string_body()) return false;
      if (!object_colon()) return false;
    }
    // Puts the container back before its next value is skipped, so that it is found again once
    // that value ends.
    stack.push_back(frame);
  }
}

}  // namespace kovra::json
