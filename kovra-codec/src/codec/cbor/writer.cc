/*
 * Encodes CBOR items by appending them to the caller's buffer. Integers, strings and tags all pass
 * through head(), which picks the argument width; float64 writes its fixed initial byte itself.
 */
#include "codec/cbor/writer.h"

#include <bit>
#include <cstring>

namespace kovra::cbor {

void Writer::head(MajorType major, uint64_t argument) {
  const auto mt = static_cast<uint8_t>(static_cast<uint8_t>(major) << 5);
  // Number of argument bytes after the initial byte, sent most significant first: 1000 is 0x3E8,
  // so size is 2 and the bytes are 03 e8.
  int size;
  if (argument < 24) {
    out_.push_back(static_cast<uint8_t>(mt | argument));
    return;
  } else if (argument <= 0xFF) {
    out_.push_back(mt | 24);
    size = 1;
  } else if (argument <= 0xFFFF) {
    out_.push_back(mt | 25);
    size = 2;
  } else if (argument <= 0xFFFFFFFFull) {
    out_.push_back(mt | 26);
    size = 4;
  } else {
    out_.push_back(mt | 27);
    size = 8;
  }
  for (int i = size - 1; i >= 0; --i) out_.push_back(static_cast<uint8_t>(argument >> (8 * i)));
}

void Writer::signed_int(int64_t v) {
  if (v >= 0) {
    head(MajorType::kUnsigned, static_cast<uint64_t>(v));
  } else {
    // -1 - v never overflows for a negative int64.
    head(MajorType::kNegative, static_cast<uint64_t>(-1 - v));
  }
}

void Writer::unsigned_big(u128 v) {
  if (v <= UINT64_MAX) {
    head(MajorType::kUnsigned, static_cast<uint64_t>(v));
    return;
  }
  uint8_t be[16];
  for (int i = 0; i < 16; ++i) be[i] = static_cast<uint8_t>(v >> (8 * (15 - i)));
  // v is at least 2^64 here, so one of the first eight bytes is nonzero and the scan stops by
  // index 7. For 2^64 itself it stops there, leaving nine bytes.
  int start = 0;
  while (start < 16 && be[start] == 0) ++start;
  tag(2);
  bytes(std::span<const uint8_t>(be + start, 16 - start));
}

void Writer::text(std::string_view utf8) {
  head(MajorType::kText, utf8.size());
  out_.insert(out_.end(), utf8.begin(), utf8.end());
}

void Writer::bytes(std::span<const uint8_t> data) {
  head(MajorType::kBytes, data.size());
  out_.insert(out_.end(), data.begin(), data.end());
}

void Writer::float64(double v) {
  const auto bits = std::bit_cast<uint64_t>(v);
  out_.push_back(0xFB);
  for (int i = 7; i >= 0; --i) out_.push_back(static_cast<uint8_t>(bits >> (8 * i)));
}

}  // namespace kovra::cbor
