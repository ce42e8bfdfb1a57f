/*
 * Decodes CBOR items one after another from a byte buffer, advancing a shared position.
 * decode_head() parses an item's first byte and argument without moving; read_head() moves past
 * them on success, and the typed reads then check the type and take any payload. Open containers
 * and indefinite-length strings take a level from a nesting budget and give it back when they
 * close. After entering a container, callers ask next() before each element until it returns
 * false, as that last call returns the level. An error doesn't rewind the position, so reading
 * can't simply resume after one.
 */
#include "codec/cbor/reader.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/int128.h"
#include "core/utf8.h"

namespace kovra::cbor {

std::string describe(const Head& head) {
  switch (head.major) {
    case MajorType::kUnsigned:
      return "integer `" + std::to_string(head.argument) + "`";
    case MajorType::kNegative:
      // CBOR stores a negative number as -1 - n. The sum needs 128 bits, since the largest n, 2^64
      // - 1, would wrap to 0 in 64.
      return "integer `-" + u128_to_string(static_cast<u128>(head.argument) + 1) + "`";
    case MajorType::kBytes:
      return "byte array";
    case MajorType::kText:
      return "string";
    case MajorType::kArray:
      return "sequence";
    case MajorType::kMap:
      return "map";
    case MajorType::kTag:
      return "tag `" + std::to_string(head.argument) + "`";
    case MajorType::kSimple:
      // Simple values, floats and the break byte share this major type, so the switch below tells
      // them apart by the low bits.
      break;
  }
  switch (head.info) {
    case kFalse: return "boolean `false`";
    case kTrue: return "boolean `true`";
    case kNull: return "null";
    case kUndefined: return "undefined";
    case kHalfFloat:
    case kSingleFloat:
    case kDoubleFloat: return "floating point";
    case kIndefinite: return "break";
    default: return "simple value `" + std::to_string(head.argument) + "`";
  }
}

Error Reader::fail_at(size_t offset, std::string_view message) const {
  return Error(std::string(message) + " at offset " + std::to_string(offset));
}

Error Reader::fail(std::string_view message) const { return fail_at(pos_, message); }

// Callers save the offset before read_head(), because by now the position is already past the
// head.
Error Reader::type_error(const Head& found, size_t head_offset, std::string_view expected) const {
  return fail_at(head_offset, "invalid type: " + describe(found) + ", expected " + std::string(expected));
}

// Writes *end on success alone and leaves pos_ as it is, so peeking and reading can share it. The
// bytes 19 01 F4 give major type 0, info 25, a two-byte argument of 500, and an end three bytes
// on.
Result<Head> Reader::decode_head(size_t at, size_t* end) const {
  if (at >= bytes_.size()) return fail_at(at, "unexpected end of input");
  const uint8_t initial = bytes_[at];
  Head h;
  h.major = static_cast<MajorType>(initial >> 5);
  h.info = initial & 0x1F;
  size_t p = at + 1;
  if (h.info < 24) {
    h.argument = h.info;
  } else if (h.info <= 27) {
    // Info 24, 25, 26 and 27 mean 1, 2, 4 and 8 argument bytes.
    h.argument_size = static_cast<uint8_t>(1u << (h.info - 24));
    // Comparing against the bytes left can't underflow, as p is at most the buffer's size here.
    if (bytes_.size() - p < h.argument_size) return fail_at(bytes_.size(), "unexpected end of input");
    // Arguments are big-endian: the first byte ends up highest.
    for (uint8_t i = 0; i < h.argument_size; ++i) h.argument = (h.argument << 8) | bytes_[p + i];
    p += h.argument_size;
  } else if (h.info < kIndefinite) {
    return fail_at(at, "invalid additional information " + std::to_string(h.info));
  } else if (h.major == MajorType::kUnsigned || h.major == MajorType::kNegative || h.major == MajorType::kTag) {
    // Strings, arrays and maps may have an indefinite length, and with the simple type the same
    // bits are the break byte. Those pass with an argument of 0.
    return fail_at(at, "indefinite length not allowed for this major type");
  }
  *end = p;
  return h;
}

Result<Head> Reader::peek_head() const {
  size_t end = 0;
  return decode_head(pos_, &end);
}

// Looks at the top three bits alone, so a type returned here doesn't mean that the rest of the
// head is valid.
Result<MajorType> Reader::peek_type() const {
  if (at_end()) return fail("unexpected end of input");
  return static_cast<MajorType>(bytes_[pos_] >> 5);
}

Result<Head> Reader::read_head() {
  size_t end = 0;
  auto h = decode_head(pos_, &end);
  if (h.ok()) pos_ = end;
  return h;
}

Status Reader::take_level() {
  // Nothing is taken on failure, so there is no level to give back.
  if (budget_ == 0) return fail("recursion limit exceeded");
  --budget_;
  return ok_status();
}

Result<uint64_t> Reader::read_uint() {
  const size_t at = pos_;
  auto h = read_head();
  if (!h) return h.error();
  if (h->major != MajorType::kUnsigned) return type_error(*h, at, "u64");
  return h->argument;
}

Result<int64_t> Reader::read_int() {
  const size_t at = pos_;
  auto h = read_head();
  if (!h) return h.error();
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (h->major == MajorType::kUnsigned) {
    if (h->argument > kMax) return fail_at(at, "invalid value: " + describe(*h) + ", expected i64");
    return static_cast<int64_t>(h->argument);
  }
  if (h->major == MajorType::kNegative) {
    // One limit serves both signs: the largest permitted argument, 2^63 - 1, gives -2^63, the
    // lowest int64_t, without overflow. An argument of 99 gives -100.
    if (h->argument > kMax) return fail_at(at, "invalid value: " + describe(*h) + ", expected i64");
    return -1 - static_cast<int64_t>(h->argument);
  }
  return type_error(*h, at, "i64");
}

Result<bool> Reader::read_bool() {
  const size_t at = pos_;
  auto h = read_head();
  if (!h) return h.error();
  if (h->major == MajorType::kSimple && (h->info == kFalse || h->info == kTrue)) return h->info == kTrue;
  return type_error(*h, at, "a boolean");
}

Status Reader::read_null() {
  const size_t at = pos_;
  auto h = read_head();
  if (!h) return h.error();
  if (h->major == MajorType::kSimple && h->info == kNull) return ok_status();
  return type_error(*h, at, "null");
}

namespace {

// Splits the 16 bits into a sign, five exponent bits and ten mantissa bits.
double half_to_double(uint16_t half) {
  const int exponent = (half >> 10) & 0x1F;
  const int mantissa = half & 0x3FF;
  double value;
  if (exponent == 0) {
    // Zero and subnormals have no implicit leading bit: 0x0001 is 2^-24.
    value = std::ldexp(mantissa, -24);
  } else if (exponent == 31) {
    value = mantissa == 0 ? std::numeric_limits<double>::infinity() : std::numeric_limits<double>::quiet_NaN();
  } else {
    // Adding 1024 restores the implicit leading bit, and 25 is the exponent bias of 15 plus the
    // ten mantissa bits. For 0x3C00 this is 1024 * 2^-10 = 1.
    value = std::ldexp(mantissa + 1024, exponent - 25);
  }
  return (half & 0x8000) ? -value : value;
}

}  // namespace

// The head's argument already holds the float's bit pattern, so it is reinterpreted, not
// converted. Integers are a type error, even those a double could hold.
Result<double> Reader::read_float() {
  const size_t at = pos_;
  auto h = read_head();
  if (!h) return h.error();
  if (h->major == MajorType::kSimple) {
    switch (h->info) {
      case kHalfFloat: return half_to_double(static_cast<uint16_t>(h->argument));
      case kSingleFloat: return static_cast<double>(std::bit_cast<float>(static_cast<uint32_t>(h->argument)));
      case kDoubleFloat: return std::bit_cast<double>(h->argument);
      default: break;
    }
  }
  return type_error(*h, at, "f64");
}

// Shared by text and byte strings. It appends to *out, so a definite string and a series of chunks
// go through the same lambda.
Status Reader::read_string(MajorType major, std::string_view expected, std::string* out) {
  const size_t at = pos_;
  auto h = read_head();
  if (!h) return h.error();
  if (h->major != major) return type_error(*h, at, expected);
  auto append = [&](const Head& chunk) -> Status {
    // Checked in 64 bits before the cast to size_t, so an oversized length can't move the position
    // past the buffer.
    if (chunk.argument > remaining()) return fail_at(bytes_.size(), "unexpected end of input");
    out->append(reinterpret_cast<const char*>(bytes_.data() + pos_), static_cast<size_t>(chunk.argument));
    pos_ += static_cast<size_t>(chunk.argument);
    return ok_status();
  };
  if (!h->indefinite()) return append(*h);
  // An indefinite-length string uses one nesting level while its chunks are read, as skip_value()
  // also counts it.
  if (auto s = take_level(); !s) return s;
  for (;;) {
    const size_t chunk_at = pos_;
    auto chunk = read_head();
    if (!chunk) return chunk.error();
    if (chunk->is_break()) break;
    // Chunks must be definite-length strings of the same type; nesting another indefinite string
    // is refused.
    if (chunk->major != major || chunk->indefinite()) {
      return fail_at(chunk_at, "invalid chunk in indefinite-length string");
    }
    if (auto s = append(*chunk); !s) return s;
  }
  give_level();
  return ok_status();
}

Result<std::string> Reader::read_text() {
  const size_t at = pos_;
  std::string text;
  if (auto s = read_string(MajorType::kText, "a string", &text); !s) return s.error();
  if (!is_valid_utf8(text)) return fail_at(at, "invalid UTF-8 in text string");
  return text;
}

Result<std::vector<uint8_t>> Reader::read_bytes() {
  std::string raw;
  if (auto s = read_string(MajorType::kBytes, "a byte array", &raw); !s) return s.error();
  return std::vector<uint8_t>(raw.begin(), raw.end());
}

// Consumes the tag number alone; the tagged item comes next and is still unread.
Result<uint64_t> Reader::read_tag() {
  const size_t at = pos_;
  auto h = read_head();
  if (!h) return h.error();
  if (h->major != MajorType::kTag) return type_error(*h, at, "a tag");
  return h->argument;
}

Result<Container> Reader::enter(MajorType major, std::string_view expected) {
  const size_t at = pos_;
  auto h = read_head();
  if (!h) return h.error();
  if (h->major != major) return type_error(*h, at, expected);
  if (auto s = take_level(); !s) return s.error();
  Container c;
  if (!h->indefinite()) {
    // Every item takes at least one byte; refusing impossible counts early
    // keeps callers from reserving memory for them.
    const uint64_t min_bytes = major == MajorType::kMap ? 2 : 1;
    // Dividing the bytes left avoids doubling a huge count, which could overflow. A map of 3 pairs
    // with 5 bytes left is refused, since 5 / 2 is 2.
    if (h->argument > remaining() / min_bytes) return fail_at(bytes_.size(), "unexpected end of input");
    // Counts pairs for a map, so next() is asked once per key and value together. It stays empty
    // for an indefinite length.
    c.remaining = h->argument;
  }
  return c;
}

Result<Container> Reader::enter_array() { return enter(MajorType::kArray, "a sequence"); }
Result<Container> Reader::enter_map() { return enter(MajorType::kMap, "a map"); }

Result<bool> Reader::next(Container& container) {
  if (container.remaining) {
    if (*container.remaining == 0) {
      // The level goes back on the call that returns false. Calling next() again on the same
      // finished container would give back a level that was never taken.
      give_level();
      return false;
    }
    --*container.remaining;
    return true;
  }
  if (at_end()) return fail("unexpected end of input");
  if (bytes_[pos_] == kBreakByte) {
    ++pos_;
    give_level();
    return false;
  }
  // The next item's first byte has been looked at but not consumed, so the caller reads it from
  // its head.
  return true;
}

// Skips one whole item, nested ones included, with a loop instead of recursion. For 82 01 81 02
// the outer frame starts at 2 and drops to 1 after the 01; the 02 then fills the inner array,
// which in turn fills the outer one, and the skip ends.
Status Reader::skip_value() {
  // One frame per open container or indefinite-length string; each took a
  // level, so the stack never grows beyond the budget.
  struct Frame {
    std::optional<uint64_t> remaining;  // items left; none when indefinite
    int chunk_major = -1;               // major type of an open chunked string
  };
  std::vector<Frame> stack;
  for (;;) {
    const size_t at = pos_;
    auto h = read_head();
    if (!h) return h.error();
    bool completed = false;
    // Handled before the general cases, because inside a chunked string a string head is a chunk
    // and not an item to count.
    if (!stack.empty() && stack.back().chunk_major >= 0) {
      if (h->is_break()) {
        stack.pop_back();
        give_level();
        completed = true;
      } else if (static_cast<int>(h->major) != stack.back().chunk_major || h->indefinite()) {
        return fail_at(at, "invalid chunk in indefinite-length string");
      } else if (h->argument > remaining()) {
        return fail_at(bytes_.size(), "unexpected end of input");
      } else {
        pos_ += static_cast<size_t>(h->argument);
        continue;  // a chunk is part of its string, not an item
      }
    } else if (h->is_break()) {
      // A break closes an indefinite container; at the top level or inside a definite one it has
      // nothing to end.
      if (stack.empty() || stack.back().remaining) return fail_at(at, "unexpected break");
      stack.pop_back();
      give_level();
      completed = true;
    } else {
      switch (h->major) {
        case MajorType::kUnsigned:
        case MajorType::kNegative:
        // Floats need no extra step: their bytes were the head's argument and have been read with
        // it.
        case MajorType::kSimple:
          completed = true;
          break;
        case MajorType::kTag:
          // A tag and its content make one item, so the tag completes nothing and its container's
          // count stays put.
          continue;  // the tagged item follows
        case MajorType::kBytes:
        case MajorType::kText:
          if (h->indefinite()) {
            if (auto s = take_level(); !s) return s;
            stack.push_back({std::nullopt, static_cast<int>(h->major)});
          } else if (h->argument > remaining()) {
            return fail_at(bytes_.size(), "unexpected end of input");
          } else {
            pos_ += static_cast<size_t>(h->argument);
            completed = true;
          }
          break;
        case MajorType::kArray:
        case MajorType::kMap: {
          if (auto s = take_level(); !s) return s;
          if (h->indefinite()) {
            stack.push_back({std::nullopt, -1});
            break;
          }
          // Keys and values are counted singly here, so a map of 3 pairs starts at 6. The check on
          // the next line also keeps the later multiplication from overflowing.
          const uint64_t per = h->major == MajorType::kMap ? 2 : 1;
          if (h->argument > remaining() / per) return fail_at(bytes_.size(), "unexpected end of input");
          // An empty container is complete at once. Pushed as a frame with 0 left, its count would
          // wrap on the next decrement.
          if (h->argument == 0) {
            give_level();
            completed = true;
          } else {
            stack.push_back({h->argument * per, -1});
          }
          break;
        }
      }
    }
    if (!completed) continue;
    // An item ended: count it against its container, closing every
    // definite container that it fills.
    while (!stack.empty()) {
      Frame& top = stack.back();
      // An indefinite container can't be filled by counting; it stays open until its break.
      if (!top.remaining) break;
      // Reaching zero closes this container, which is itself an item of the one around it, so the
      // loop goes on to count it there.
      if (--*top.remaining > 0) break;
      stack.pop_back();
      give_level();
    }
    if (stack.empty()) return ok_status();
  }
}

}  // namespace kovra::cbor
