/*
 * Checks the varint writer, size function and reader against fixed byte sequences, then feeds the
 * reader input it must refuse or report as unfinished.
 */
#include "p2p/core/varint.h"

#include <gtest/gtest.h>

namespace kovra::p2p {
namespace varint_test {

TEST(Varint, KnownEncodingsRoundTrip) {
  const struct {
    std::uint64_t value;
    Bytes bytes;
  } cases[] = {
      {0, {0x00}},
      {1, {0x01}},
      {127, {0x7f}},
      {128, {0x80, 0x01}},
      {255, {0xff, 0x01}},
      {300, {0xac, 0x02}},
      {16384, {0x80, 0x80, 0x01}},
      {(1ull << 63) - 1, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}},
  };
  // 300 is 2 * 128 + 44: the low group 0x2c gains the continuation bit and becomes 0xac, then 0x02
  // follows. The largest value fills nine groups of seven bits, 63 in all.
  for (const auto& c : cases) {
    Bytes out;
    append_uvarint(out, c.value);
    EXPECT_EQ(out, c.bytes) << c.value;
    EXPECT_EQ(uvarint_size(c.value), c.bytes.size());
    const VarintRead r = read_uvarint(c.bytes);
    ASSERT_EQ(r.status, VarintStatus::kOk) << c.value;
    EXPECT_EQ(r.value, c.value);
    EXPECT_EQ(r.length, c.bytes.size());
  }
}

TEST(Varint, RejectsTruncatedOverlongAndNonMinimal) {
  EXPECT_EQ(read_uvarint(Bytes{}).status, VarintStatus::kIncomplete);
  EXPECT_EQ(read_uvarint(Bytes{0x80}).status, VarintStatus::kIncomplete);
  EXPECT_EQ(read_uvarint(Bytes{0x80, 0x00}).status, VarintStatus::kInvalid);
  // Each byte asks for another, so the reader stops at index 9.
  EXPECT_EQ(read_uvarint(Bytes(10, 0xff)).status, VarintStatus::kInvalid);
  // Well formed as 16384, but refused at index 2 because the caller allows two bytes.
  EXPECT_EQ(read_uvarint(Bytes{0x80, 0x80, 0x01}, 2).status, VarintStatus::kInvalid);
  // Bytes after the varint are left for the caller.
  const VarintRead r = read_uvarint(Bytes{0x05, 0xaa});
  EXPECT_EQ(r.status, VarintStatus::kOk);
  EXPECT_EQ(r.length, 1u);
}

}  // namespace varint_test
}  // namespace kovra::p2p
