#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/int128.h"
#include "codec/cbor/head.h"

namespace kovra::cbor {

// Appends CBOR items to a growable byte buffer. Every head is written in
// its shortest form; the caller supplies the structure (a map of n entries
// is begin_map(n) followed by n key/value pairs). Writing into memory
// cannot fail. `out` must outlive the writer.
class Writer {
 public:
  explicit Writer(std::vector<uint8_t>& out) : out_(out) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  std::vector<uint8_t>& buffer() { return out_; }

  // A head of the given major type with the argument in the fewest bytes.
  void head(MajorType major, uint64_t argument);

  void unsigned_int(uint64_t v) { head(MajorType::kUnsigned, v); }
  // Major type 0 for v >= 0, else major type 1 with argument -1-v.
  void signed_int(int64_t v);
  // Below 2^64 an unsigned integer; from 2^64 up tag 2 (positive bignum)
  // over the big-endian bytes without leading zeros.
  void unsigned_big(u128 v);

  void text(std::string_view utf8);
  void bytes(std::span<const uint8_t> data);
  void tag(uint64_t number) { head(MajorType::kTag, number); }

  void begin_array(uint64_t count) { head(MajorType::kArray, count); }
  void begin_map(uint64_t entries) { head(MajorType::kMap, entries); }
  // Indefinite-length containers end with end_indefinite().
  void begin_indefinite_array() { out_.push_back(0x9F); }
  void begin_indefinite_map() { out_.push_back(0xBF); }
  void end_indefinite() { out_.push_back(kBreakByte); }

  void boolean(bool v) { out_.push_back(v ? 0xF5 : 0xF4); }
  void null() { out_.push_back(0xF6); }
  void undefined() { out_.push_back(0xF7); }
  // Always the eight-byte form (0xFB).
  void float64(double v);

 private:
  std::vector<uint8_t>& out_;
};

}  // namespace kovra::cbor
