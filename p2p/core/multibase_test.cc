/*
 * Checks the codecs against fixed pairs of bytes and text. The base58 test runs each pair in both
 * directions, with leading zeros and empty input among them; the multibase test decodes one word
 * from several bases and then tries bad prefixes and digits.
 */
#include "p2p/core/multibase.h"

#include <gtest/gtest.h>

namespace kovra::p2p {
namespace multibase_test {

TEST(Base58, KnownVectors) {
  const struct {
    Bytes raw;
    std::string text;
  } cases[] = {
      {{}, ""},
      {{0x00}, "1"},
      {{0x00, 0x00, 0x01}, "112"},
      {to_bytes("hello world"), "StV1DL6CwTryKyV"},
      {{0x00, 0x00, 0x28, 0x7f, 0xb4, 0xcd}, "11233QC4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base58_encode(c.raw), c.text);
    auto back = base58_decode(c.text);
    ASSERT_TRUE(back.ok()) << c.text;
    EXPECT_EQ(*back, c.raw);
  }
  // These four characters are left out of the alphabet because they look alike.
  EXPECT_FALSE(base58_decode("0OIl").ok());
}

TEST(Multibase, DecodesEachSupportedBase) {
  const Bytes raw = to_bytes("foobar");
  for (const std::string text : {"zt1Zv2yaZ", "bmzxw6ytboi", "BMZXW6YTBOI", "uZm9vYmFy", "mZm9vYmFy",
                                 "f666f6f626172"}) {
    auto out = multibase_decode(text);
    ASSERT_TRUE(out.ok()) << text;
    EXPECT_EQ(*out, raw) << text;
  }
  EXPECT_EQ(multibase_encode(Multibase::kBase32, raw), "bmzxw6ytboi");
  EXPECT_EQ(multibase_encode(Multibase::kBase64url, raw), "uZm9vYmFy");
  EXPECT_FALSE(multibase_decode("").ok());
  EXPECT_FALSE(multibase_decode("qabc").ok());
  // The prefix is fine here, but base32 digits are a to z and 2 to 7, so '1' is refused.
  EXPECT_FALSE(multibase_decode("b1").ok());
}

}  // namespace multibase_test
}  // namespace kovra::p2p
