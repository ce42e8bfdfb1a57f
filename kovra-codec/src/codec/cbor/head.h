#pragma once

#include <cstdint>
#include <string>

namespace kovra::cbor {

// The eight CBOR major types (RFC 8949, section 3.1).
enum class MajorType : uint8_t {
  kUnsigned = 0,
  kNegative = 1,
  kBytes = 2,
  kText = 3,
  kArray = 4,
  kMap = 5,
  kTag = 6,
  kSimple = 7,  // simple values, floats and the break byte
};

// Additional-information values with a fixed meaning.
inline constexpr uint8_t kIndefinite = 31;
inline constexpr uint8_t kBreakByte = 0xFF;
inline constexpr uint8_t kFalse = 20;
inline constexpr uint8_t kTrue = 21;
inline constexpr uint8_t kNull = 22;
inline constexpr uint8_t kUndefined = 23;
inline constexpr uint8_t kHalfFloat = 25;
inline constexpr uint8_t kSingleFloat = 26;
inline constexpr uint8_t kDoubleFloat = 27;

// One decoded item head: the initial byte and its argument.
struct Head {
  MajorType major = MajorType::kUnsigned;
  uint8_t info = 0;       // low five bits of the initial byte
  uint64_t argument = 0;  // the value, length, count or tag number; 0 when indefinite
  uint8_t argument_size = 0;  // bytes after the initial byte: 0, 1, 2, 4 or 8

  bool indefinite() const { return info == kIndefinite; }
  bool is_break() const { return major == MajorType::kSimple && info == kIndefinite; }
};

// How a found item is named in "invalid type: ..." texts: "integer `5`",
// "string", "byte array", "sequence", "map", "null", "boolean `true`" ...
// Only the head is looked at, so string contents are not shown.
std::string describe(const Head& head);

}  // namespace kovra::cbor
