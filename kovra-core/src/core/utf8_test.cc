/*
 * Checks the UTF-8 validator and the lossy converter against hand-encoded byte strings, both
 * well-formed and broken.
 */
#include "core/utf8.h"

#include <gtest/gtest.h>

namespace kovra {
namespace utf8_test {

TEST(Utf8, Validation) {
  EXPECT_TRUE(is_valid_utf8(""));
  // One character of each length from one to four bytes, then U+10FFFF, the highest code point
  // allowed.
  EXPECT_TRUE(is_valid_utf8("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"));
  // F4 90 80 80 would decode to U+110000, one past the limit; E2 82 and F0 9F 98 stop one byte
  // short.
  for (const char* bad : {"\xC0\x80", "\xE0\x80\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\x80",
                          "\xFF", "\xF0\x9F\x98"}) {
    EXPECT_FALSE(is_valid_utf8(bad)) << bad;
  }
}

TEST(Utf8, LossyReplacesEachMaximalInvalidSubpart) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"abc", "abc"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                       // truncated three-byte form: one replacement
      {"\xF0\x9F\x98" "x", "\xEF\xBF\xBD" "x"},
      {"\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},           // overlong: each byte
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: each byte
      {"\xC3\xA9\x80", "\xC3\xA9\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out);
}

}  // namespace utf8_test
}  // namespace kovra
