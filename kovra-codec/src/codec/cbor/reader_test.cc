/*
 * Checks Reader against byte strings spelled in hex: heads, scalars, strings, containers,
 * whole-item skips and peeks. Most failures are pinned by their complete error text, offset
 * included, so a change in the wording or in the place where a fault is noticed shows up here.
 * Where several items share one buffer, the reads run in buffer order, because each starts where
 * the last one stopped. Tests that open containers or chunked strings also watch the nesting
 * budget, which has to return to its starting value once everything opened is closed.
 */
#include "codec/cbor/reader.h"

#include <gtest/gtest.h>

#include <cmath>

#include "codec/cbor/test_bytes.h"

namespace kovra::cbor {
namespace reader_test {

using testing::hex;

// argument_size counts the bytes after the initial byte, so it is 0 when the argument sits in the
// low five bits (0x17 holds 23). The reader does not insist on the shortest form: 5 spread over
// eight bytes is accepted, and its width is still reported as 8.
TEST(CborReader, HeadsOfEveryWidth) {
  struct Case {
    const char* bytes;
    MajorType major;
    uint64_t argument;
    uint8_t size;
  } cases[] = {
      {"00", MajorType::kUnsigned, 0, 0},
      {"17", MajorType::kUnsigned, 23, 0},
      {"18 18", MajorType::kUnsigned, 24, 1},
      {"19 01 00", MajorType::kUnsigned, 256, 2},
      {"1a 00 01 00 00", MajorType::kUnsigned, 65536, 4},
      {"1b 00 00 00 00 00 00 00 05", MajorType::kUnsigned, 5, 8},
      {"38 18", MajorType::kNegative, 24, 1},
      {"c2", MajorType::kTag, 2, 0},
      {"d8 02", MajorType::kTag, 2, 1},
  };
  for (const auto& c : cases) {
    // The vector needs a name here, since Reader keeps a span of it and is used over several
    // statements.
    auto bytes = hex(c.bytes);
    Reader r(bytes);
    auto h = r.read_head();
    ASSERT_TRUE(h.ok()) << c.bytes;
    EXPECT_EQ(h->major, c.major) << c.bytes;
    EXPECT_EQ(h->argument, c.argument) << c.bytes;
    EXPECT_EQ(h->argument_size, c.size) << c.bytes;
    EXPECT_TRUE(r.at_end()) << c.bytes;
  }
}

// A truncated head is reported where the input ends (19 wants two argument bytes, one is there, so
// offset 2), while a bad initial byte is reported at its own offset. 1f and df carry additional
// information 31 on major types 0 and 6, which have no indefinite form.
TEST(CborReader, MalformedHeadsFail) {
  struct Case {
    const char* bytes;
    const char* error;
  } cases[] = {
      {"", "unexpected end of input at offset 0"},
      {"19 01", "unexpected end of input at offset 2"},
      {"1c", "invalid additional information 28 at offset 0"},
      {"1f", "indefinite length not allowed for this major type at offset 0"},
      {"df", "indefinite length not allowed for this major type at offset 0"},
  };
  for (const auto& c : cases) {
    auto bytes = hex(c.bytes);
    Reader r(bytes);
    auto h = r.read_head();
    ASSERT_FALSE(h.ok()) << c.bytes;
    EXPECT_EQ(h.error().message(), c.error);
  }
}

// The second item has argument 2^63-1 and stands for -1 minus that, which is exactly INT64_MIN.
// The three floats come as half (3c00 is 1.0), single (3fc00000 is 1.5) and half again (7c00 is
// infinity), all widened to double.
TEST(CborReader, Scalars) {
  auto bytes = hex("1b ff ff ff ff ff ff ff ff 3b 7f ff ff ff ff ff ff ff f5 f6 f9 3c 00 fa 3f c0 00 00 f9 7c 00");
  Reader r(bytes);
  EXPECT_EQ(*r.read_uint(), UINT64_MAX);
  EXPECT_EQ(*r.read_int(), INT64_MIN);
  EXPECT_EQ(*r.read_bool(), true);
  EXPECT_TRUE(r.read_null().ok());
  EXPECT_EQ(*r.read_float(), 1.0);
  EXPECT_EQ(*r.read_float(), 1.5);
  EXPECT_TRUE(std::isinf(*r.read_float()));
  EXPECT_TRUE(r.at_end());
}

// 0x20 is major type 1 with argument 0, hence the `-1` in the text. 2^63 has an acceptable major
// type for read_int but lies one past INT64_MAX, so it is an invalid value and not an invalid
// type.
TEST(CborReader, ScalarTypeMismatches) {
  auto bytes = hex("20");
  EXPECT_EQ(Reader(bytes).read_uint().error().message(), "invalid type: integer `-1`, expected u64 at offset 0");
  bytes = hex("1b 80 00 00 00 00 00 00 00");
  EXPECT_EQ(Reader(bytes).read_int().error().message(),
            "invalid value: integer `9223372036854775808`, expected i64 at offset 0");
  bytes = hex("61 61");
  EXPECT_EQ(Reader(bytes).read_bool().error().message(), "invalid type: string, expected a boolean at offset 0");
  bytes = hex("41 61");
  EXPECT_EQ(Reader(bytes).read_text().error().message(), "invalid type: byte array, expected a string at offset 0");
}

// The second string opens with 7f and joins "ki", an empty chunk (60) and "nd"; an empty chunk
// does not end the string, only the break does. The budget check shows that the level taken for
// the chunks was given back.
TEST(CborReader, TextDefiniteAndChunked) {
  auto bytes = hex("64 6b 69 6e 64 7f 62 6b 69 60 62 6e 64 ff");
  Reader r(bytes);
  EXPECT_EQ(*r.read_text(), "kind");
  EXPECT_EQ(*r.read_text(), "kind");
  EXPECT_EQ(r.nesting_budget(), kDefaultNestingBudget);
  EXPECT_TRUE(r.at_end());
}

// A UTF-8 fault is placed at the head of the whole string, chunked or not, because validity is
// judged on the joined text. A bad chunk is placed at the chunk's own head, offset 1 here, and
// missing bytes at the end of the input.
TEST(CborReader, TextFaults) {
  struct Case {
    const char* bytes;
    const char* error;
  } cases[] = {
      {"64 6b 69", "unexpected end of input at offset 3"},
      {"62 c3 28", "invalid UTF-8 in text string at offset 0"},
      {"7f 61 c3 61 28 ff", "invalid UTF-8 in text string at offset 0"},
      {"7f 41 61 ff", "invalid chunk in indefinite-length string at offset 1"},
      {"7f 7f ff ff", "invalid chunk in indefinite-length string at offset 1"},
      {"7f 61 61", "unexpected end of input at offset 3"},
      {"63 ed a0 80", "invalid UTF-8 in text string at offset 0"},  // a surrogate
  };
  for (const auto& c : cases) {
    auto bytes = hex(c.bytes);
    auto t = Reader(bytes).read_text();
    ASSERT_FALSE(t.ok()) << c.bytes;
    EXPECT_EQ(t.error().message(), c.error) << c.bytes;
  }
  // A code point split over two chunks is whole once they are joined.
  auto joined = hex("7f 61 c3 61 a9 ff");
  EXPECT_EQ(*Reader(joined).read_text(), "\xC3\xA9");
}

// The failure is at offset 1 since the 7f head has already been consumed when the level is asked
// for. A definite string takes no level and reads even with a budget of 0.
TEST(CborReader, ChunkedStringTakesALevel) {
  auto bytes = hex("7f 61 61 ff");
  EXPECT_EQ(Reader(bytes, 0).read_text().error().message(), "recursion limit exceeded at offset 1");
  EXPECT_EQ(*Reader(bytes, 1).read_text(), "a");
  // The vector from hex() is a temporary that lives until the end of this full expression, long
  // enough for the span inside Reader.
  EXPECT_EQ(*Reader(hex("61 61"), 0).read_text(), "a");
}

// The second item joins three chunks, 03, nothing (40) and 04 05, into one array.
TEST(CborReader, BytesDefiniteAndChunked) {
  auto bytes = hex("42 01 02 5f 41 03 40 42 04 05 ff");
  Reader r(bytes);
  EXPECT_EQ(*r.read_bytes(), (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(*r.read_bytes(), (std::vector<uint8_t>{3, 4, 5}));
}

TEST(CborReader, DefiniteAndIndefiniteContainers) {
  // [1, {_ "a": 2}, [_ ]]
  auto bytes = hex("83 01 bf 61 61 02 ff 9f ff");
  // The budget goes from 3 to 2 in the outer array and 1 in the map, back to 2 when the map ends,
  // down to 1 for the inner array and up to 3 at the close.
  Reader r(bytes, 3);
  auto outer = r.enter_array();
  ASSERT_TRUE(outer.ok());
  ASSERT_TRUE(*r.next(*outer));
  EXPECT_EQ(*r.read_uint(), 1u);
  ASSERT_TRUE(*r.next(*outer));
  auto map = r.enter_map();
  ASSERT_TRUE(map.ok());
  EXPECT_FALSE(map->remaining.has_value());
  ASSERT_TRUE(*r.next(*map));
  EXPECT_EQ(*r.read_text(), "a");
  EXPECT_EQ(*r.read_uint(), 2u);
  EXPECT_EQ(r.nesting_budget(), 1u);
  // This call consumes the map's break byte. Without it the outer array would meet the ff as its
  // next item and the map's level would stay taken.
  EXPECT_FALSE(*r.next(*map));
  ASSERT_TRUE(*r.next(*outer));
  auto inner = r.enter_array();
  ASSERT_TRUE(inner.ok());
  EXPECT_FALSE(*r.next(*inner));
  // The outer array has a definite length, so its end comes from the count reaching zero; the call
  // is still needed to give its level back.
  EXPECT_FALSE(*r.next(*outer));
  EXPECT_EQ(r.nesting_budget(), 3u);
  EXPECT_TRUE(r.at_end());
}

// Every item takes at least one byte, so a count larger than the bytes left can be refused on
// entry: 2^32 items with one byte left, or two entries (four items) with three bytes left. An
// indefinite array has no count to check, and its truncation is noticed only when next looks for
// an item or a break.
TEST(CborReader, ImpossibleCountsAndTruncationFail) {
  EXPECT_EQ(Reader(hex("9b 00 00 00 01 00 00 00 00 01")).enter_array().error().message(),
            "unexpected end of input at offset 10");
  EXPECT_EQ(Reader(hex("a2 01 02 03")).enter_map().error().message(), "unexpected end of input at offset 4");
  auto bytes = hex("9f 01");
  Reader r(bytes);
  auto arr = r.enter_array();
  ASSERT_TRUE(*r.next(*arr));
  ASSERT_TRUE(r.read_uint().ok());
  EXPECT_EQ(r.next(*arr).error().message(), "unexpected end of input at offset 2");
}

// Each input has one byte beyond the item, and `end` is the offset of that byte, so a skip that
// stops early or runs over is caught. In the first case the extra byte is a stray break, which
// must not be looked at.
TEST(CborReader, SkipValueSkipsWholeItems) {
  struct Case {
    const char* bytes;
    size_t end;
  } cases[] = {
      {"01 ff", 1},
      {"a1 61 78 a1 61 79 f6 05", 7},                   // {"x": {"y": null}}
      {"9f 01 bf 61 61 9f ff ff 5f 41 00 ff 7f ff ff 05", 15},  // nested indefinite items
      {"c2 c2 49 01 00 00 00 00 00 00 00 00 05", 12},     // tags stack on one item
      {"fb 00 00 00 00 00 00 00 00 05", 9},
      {"82 80 a0 05", 3},
      {"f8 20 05", 2},
  };
  for (const auto& c : cases) {
    auto bytes = hex(c.bytes);
    Reader r(bytes, 8);
    ASSERT_TRUE(r.skip_value().ok()) << c.bytes;
    EXPECT_EQ(r.position(), c.end) << c.bytes;
    EXPECT_EQ(r.nesting_budget(), 8u) << c.bytes;
  }
}

// A break is legal only where an indefinite item is waiting for it, so one inside the definite
// array 82 is refused at its own offset. A tag with nothing after it is incomplete, and the last
// case claims 4294967295 bytes of string with none present.
TEST(CborReader, SkipValueFaults) {
  struct Case {
    const char* bytes;
    const char* error;
  } cases[] = {
      {"ff", "unexpected break at offset 0"},
      {"82 01 ff", "unexpected break at offset 2"},
      {"a1 01", "unexpected end of input at offset 2"},
      {"5f 61 61 ff", "invalid chunk in indefinite-length string at offset 1"},
      {"9f 01", "unexpected end of input at offset 2"},
      {"c2", "unexpected end of input at offset 1"},
      {"5a ff ff ff ff", "unexpected end of input at offset 5"},
  };
  for (const auto& c : cases) {
    auto bytes = hex(c.bytes);
    auto s = Reader(bytes).skip_value();
    ASSERT_FALSE(s.ok()) << c.bytes;
    EXPECT_EQ(s.error().message(), c.error) << c.bytes;
  }
}

// 0x81 is an array of one item and 0x9F an indefinite array, so both inputs nest 256 levels around
// a single 0. With 255 levels the head at offset 255 is read and then finds no level left, which
// gives offset 256.
TEST(CborReader, SkipValueKeepsToTheNestingBudget) {
  for (bool indefinite : {false, true}) {
    std::vector<uint8_t> deep;
    for (int i = 0; i < 256; ++i) deep.push_back(indefinite ? 0x9F : 0x81);
    deep.push_back(0x00);
    if (indefinite) deep.insert(deep.end(), 256, 0xFF);
    EXPECT_TRUE(Reader(deep, 256).skip_value().ok());
    auto s = Reader(deep, 255).skip_value();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), "recursion limit exceeded at offset 256");
  }
  // A deep input far beyond the budget fails without recursion.
  std::vector<uint8_t> huge(1 << 20, 0x81);
  EXPECT_FALSE(Reader(huge).skip_value().ok());
}

TEST(CborReader, PeekDoesNotConsume) {
  auto bytes = hex("63 61 62 63");
  Reader r(bytes);
  EXPECT_EQ(*r.peek_type(), MajorType::kText);
  EXPECT_EQ(r.peek_head()->argument, 3u);
  EXPECT_EQ(r.position(), 0u);
  EXPECT_EQ(*r.read_text(), "abc");
  // With the input used up there is no head to look at, so peeking is an error and not a special
  // type.
  EXPECT_FALSE(r.peek_type().ok());
}

}  // namespace reader_test
}  // namespace kovra::cbor
