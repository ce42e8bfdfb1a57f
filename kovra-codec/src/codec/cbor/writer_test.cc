/*
 * Checks the exact bytes Writer produces, compared as hex text, and then reads a mixed array back
 * through Reader. The byte-level tests pin the encoding on its own, so a mistake shared by writer
 * and reader cannot hide behind the round trip.
 */
#include "codec/cbor/writer.h"

#include <gtest/gtest.h>

#include <cmath>

#include "codec/cbor/reader.h"
#include "codec/cbor/test_bytes.h"

namespace kovra::cbor {
namespace writer_test {

using testing::to_hex;

// Takes a plain function pointer, which a lambda converts to only when it captures nothing; each
// caller therefore builds its output from the Writer alone.
std::string written(void (*fn)(Writer&)) {
  std::vector<uint8_t> out;
  Writer w(out);
  fn(w);
  return to_hex(out);
}

// The values come in pairs on both sides of each width change: 23 and 24, 255 and 256, 65535 and
// 65536, 2^32-1 and 2^32.
TEST(CborWriter, HeadsUseTheShortestForm) {
  struct Case {
    uint64_t value;
    const char* bytes;
  } cases[] = {
      {0, "00"},
      {23, "17"},
      {24, "18 18"},
      {255, "18 ff"},
      {256, "19 01 00"},
      {65535, "19 ff ff"},
      {65536, "1a 00 01 00 00"},
      {4294967295ull, "1a ff ff ff ff"},
      {4294967296ull, "1b 00 00 00 01 00 00 00 00"},
      {UINT64_MAX, "1b ff ff ff ff ff ff ff ff"},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> out;
    Writer(out).unsigned_int(c.value);
    EXPECT_EQ(to_hex(out), c.bytes) << c.value;
  }
}

// The argument written is -1-v, so -25 becomes 24, the smallest argument that needs a byte of its
// own, and INT64_MIN becomes 2^63-1.
TEST(CborWriter, SignedIntegers) {
  struct Case {
    int64_t value;
    const char* bytes;
  } cases[] = {
      {-1, "20"}, {-25, "38 18"}, {1000, "19 03 e8"}, {-2147483648LL, "3a 7f ff ff ff"},
      {INT64_MIN, "3b 7f ff ff ff ff ff ff ff"},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> out;
    Writer(out).signed_int(c.value);
    EXPECT_EQ(to_hex(out), c.bytes) << c.value;
  }
}

// UINT64_MAX is still a plain integer. One more turns into tag 2 (c2) over a nine-byte string
// (49), and the largest u128 fills all sixteen bytes (50).
TEST(CborWriter, BigUnsignedBecomesBignumFromTwoToThe64) {
  std::vector<uint8_t> out;
  Writer w(out);
  w.unsigned_big(static_cast<u128>(UINT64_MAX));
  w.unsigned_big(static_cast<u128>(1) << 64);
  w.unsigned_big(~static_cast<u128>(0));
  EXPECT_EQ(to_hex(out),
            "1b ff ff ff ff ff ff ff ff "
            "c2 49 01 00 00 00 00 00 00 00 00 "
            "c2 50 ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff");
}

// The map's two entries are "a" with a byte string and "" with the indefinite array. The closing
// ff belongs to that array; a definite map has no end mark, so its count must match what follows.
TEST(CborWriter, StringsContainersAndSimpleValues) {
  EXPECT_EQ(written([](Writer& w) {
              w.begin_map(2);
              w.text("a");
              w.bytes(std::vector<uint8_t>{1, 2});
              w.text("");
              w.begin_indefinite_array();
              w.boolean(true);
              w.boolean(false);
              w.null();
              w.undefined();
              w.end_indefinite();
            }),
            "a2 61 61 42 01 02 60 9f f5 f4 f6 f7 ff");
  EXPECT_EQ(written([](Writer& w) { w.float64(1.5); }), "fb 3f f8 00 00 00 00 00 00");
  EXPECT_EQ(written([](Writer& w) { w.tag(2); }), "c2");
  EXPECT_EQ(written([](Writer& w) { w.begin_array(0); }), "80");
}

// The count of 5 has to match the five items written below it. They are read in the same order,
// with next called before each one and once more at the end of both containers; those last calls
// bring the budget back to its default.
TEST(CborWriter, WhatIsWrittenReadsBack) {
  std::vector<uint8_t> out;
  Writer w(out);
  w.begin_array(5);
  w.signed_int(-300);
  w.text("h\xC3\xA9llo");
  w.float64(-0.25);
  w.unsigned_int(1u << 20);
  w.begin_map(0);
  Reader r(out);
  auto arr = r.enter_array();
  ASSERT_TRUE(arr.ok());
  ASSERT_TRUE(*r.next(*arr));
  EXPECT_EQ(*r.read_int(), -300);
  ASSERT_TRUE(*r.next(*arr));
  EXPECT_EQ(*r.read_text(), "h\xC3\xA9llo");
  ASSERT_TRUE(*r.next(*arr));
  EXPECT_EQ(*r.read_float(), -0.25);
  ASSERT_TRUE(*r.next(*arr));
  EXPECT_EQ(*r.read_uint(), 1u << 20);
  ASSERT_TRUE(*r.next(*arr));
  auto m = r.enter_map();
  ASSERT_TRUE(m.ok());
  EXPECT_FALSE(*r.next(*m));
  EXPECT_FALSE(*r.next(*arr));
  EXPECT_TRUE(r.at_end());
  EXPECT_EQ(r.nesting_budget(), kDefaultNestingBudget);
}

}  // namespace writer_test
}  // namespace kovra::cbor
