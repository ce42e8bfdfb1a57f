/*
 * Exercises the UTF-8 check, the rule that undecodable values count as unset, and the lowercase
 * comparison.
 */
#include "node/env.h"

#include <gtest/gtest.h>

#include "core/env_lookup.h"

namespace kovra::node {
namespace env_test {

TEST(Env, Utf8Validation) {
  const std::pair<std::string, bool> cases[] = {
      {"", true}, {"plain", true}, {"caf\xc3\xa9", true}, {"\xe2\x84\xaa", true}, {"\xf0\x9f\x98\x80", true},
      {"\xff", false}, {"\xc3", false}, {"\xc0\xaf", false} /* overlong */, {"\xed\xa0\x80", false} /* surrogate */,
      {"\xf4\x90\x80\x80", false} /* above U+10FFFF */, {"a\x80", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(is_valid_utf8(text), valid) << text;
}

TEST(Env, NonUtf8ValuesCountAsUnset) {
  // B is set but holds a lone 0xff byte, while C is absent; both must come out as none.
  EnvLookup env = env_table({{"A", "ok"}, {"B", "\xff"}});
  EXPECT_EQ(env_text(env, "A"), "ok");
  EXPECT_EQ(env_text(env, "B"), std::nullopt);
  EXPECT_EQ(env_text(env, "C"), std::nullopt);
}

TEST(Env, UnicodeLowercaseMatch) {
  EXPECT_TRUE(lowercases_to("SCOUT", "scout"));
  EXPECT_TRUE(lowercases_to("Scout", "scout"));
  EXPECT_TRUE(lowercases_to("\xe2\x84\xaaovra", "kovra"));  // Kelvin sign lowercases to k
  // The trailing space fails the final length check, while the two shorter texts run out before
  // the word ends.
  EXPECT_FALSE(lowercases_to("scout ", "scout"));
  EXPECT_FALSE(lowercases_to("scou", "scout"));
  EXPECT_FALSE(lowercases_to("", "scout"));
}

}  // namespace env_test
}  // namespace kovra::node
