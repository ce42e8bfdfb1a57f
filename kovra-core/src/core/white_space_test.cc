#include "core/white_space.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kovra {
namespace white_space_test {

TEST(WhiteSpace, BlankMeansEmptyOrUnicodeSpaceOnly) {
  struct Case {
    std::string text;
    bool blank;
  };
  const Case cases[] = {
      {"", true},
      {"  \t\n\r\v\f", true},
      {"\xC2\xA0\xE3\x80\x80\xE2\x80\xA8\xC2\x85", true},  // no-break space, ideographic space, line separator, NEL
      {" a ", false},
      {"\xE2\x80\x8B", false},  // zero width space is not white space
      {"\xC2", false},          // a broken sequence counts as a character
  };
  for (const Case& c : cases) EXPECT_EQ(is_blank(c.text), c.blank) << c.text;
}

TEST(WhiteSpace, SplitDropsEmptyPiecesAndKeepsOtherBytes) {
  using Words = std::vector<std::string_view>;
  EXPECT_EQ(split_white_space(""), Words{});
  EXPECT_EQ(split_white_space("   "), Words{});
  EXPECT_EQ(split_white_space(" 12  +7\t-3\n x "), (Words{"12", "+7", "-3", "x"}));
  EXPECT_EQ(split_white_space("a\xE3\x80\x80" "b\xC2\xA0\xC2\xA0" "c"), (Words{"a", "b", "c"}));
  EXPECT_EQ(split_white_space("\xC3\xA9t\xC3\xA9 \xE2\x80\x8B"), (Words{"\xC3\xA9t\xC3\xA9", "\xE2\x80\x8B"}));
}

TEST(WhiteSpace, TrimTakesUnicodeSpaceFromBothEndsOnly) {
  struct Case {
    std::string text;
    std::string trimmed;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"  a b  ", "a b"},
      {"\xE3\x80\x80key\xC2\xA0", "key"},            // ideographic space before, no-break space after
      {"\xE2\x80\xA8\xE2\x80\x80x\xE2\x80\x8A", "x"},  // three-byte spaces at both ends
      {"x\xE2\x80\x8B", "x\xE2\x80\x8B"},              // zero width space stays
      {"x \xE2\x80", "x \xE2\x80"},                      // a broken tail stays, with what precedes it
      {"\xF0\x9F\x99\x82 ", "\xF0\x9F\x99\x82"},      // a four-byte character is not cut into
  };
  for (const Case& c : cases) EXPECT_EQ(trim_white_space(c.text), c.trimmed) << c.text;
}

}  // namespace white_space_test
}  // namespace kovra
