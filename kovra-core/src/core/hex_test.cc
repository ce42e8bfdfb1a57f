/*
 * Checks encoding directly and decoding by table, where a good result is encoded again so that
 * both cases can be compared as lowercase text.
 */
#include "core/hex.h"

#include <gtest/gtest.h>

namespace kovra {
namespace hex_test {

TEST(Hex, EncodesLowercase) {
  std::vector<uint8_t> bytes{0x00, 0xAB, 0x7f, 0xff};
  EXPECT_EQ(hex_encode(bytes), "00ab7fff");
  EXPECT_EQ(hex_encode(std::string_view{}), "");
}

TEST(Hex, DecodeTable) {
  // An empty error means that decoding must succeed; out_hex is compared only then. The empty
  // input is a valid case that gives no bytes.
  struct Case { std::string in; std::string out_hex; std::string error; };
  const Case cases[] = {
      {"", "", ""},
      {"00ab7fff", "00ab7fff", ""},
      {"00AB7FFF", "00ab7fff", ""},
      {"abc", "", "Odd number of digits"},
      {"abcg", "", "Invalid character 'g' at position 3"},
      {"0000gg", "", "Invalid character 'g' at position 4"},
      {"zz", "", "Invalid character 'z' at position 0"},
      {"0 ", "", "Invalid character ' ' at position 1"},
  };
  for (const auto& c : cases) {
    auto r = hex_decode(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.in;
      EXPECT_EQ(hex_encode(*r), c.out_hex);
    } else {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

}  // namespace hex_test
}  // namespace kovra
