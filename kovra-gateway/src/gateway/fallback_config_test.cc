#include "gateway/fallback_config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <limits>

namespace kovra::gateway {
namespace fallback_config_test {

TEST(FallbackConfig, ThresholdAcceptsOnlyPlusAndDigitsWithin64Bits) {
  struct Case {
    std::optional<std::string> text;
    uint64_t threshold;
  };
  const Case cases[] = {
      {std::nullopt, 1024},
      {"+2048", 2048},
      {"2048", 2048},
      {"0", 0},
      {"18446744073709551615", std::numeric_limits<uint64_t>::max()},
      {"18446744073709551616", 1024},
      {" 2048", 1024},
      {"2048 ", 1024},
      {"-5", 1024},
      {"", 1024},
      {"+", 1024},
      {"++1", 1024},
      {"1e3", 1024},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FallbackConfig::from_values(c.text, std::nullopt).long_context_threshold, c.threshold)
        << c.text.value_or("<unset>");
  }
}

TEST(FallbackConfig, UrlIsTakenAsSetAndDefaultsToAHostThatCannotResolve) {
  EXPECT_EQ(FallbackConfig::from_values(std::nullopt, std::nullopt).api_url,
            "https://central-fallback.invalid/v1/internal/scout-fallback");
  EXPECT_EQ(FallbackConfig::from_values(std::nullopt, "").api_url, "");
  EXPECT_EQ(FallbackConfig::from_values(std::nullopt, " https://x ").api_url, " https://x ");
}

TEST(FallbackConfig, FromEnvReadsBothVariables) {
  setenv("LONG_CONTEXT_THRESHOLD", "+77", 1);
  setenv("FALLBACK_API_URL", "https://fallback.example/v1/internal/scout-fallback", 1);
  FallbackConfig config = FallbackConfig::from_env();
  EXPECT_EQ(config.long_context_threshold, 77u);
  EXPECT_EQ(config.api_url, "https://fallback.example/v1/internal/scout-fallback");
  setenv("FALLBACK_API_URL", "\xff\xfe", 1);  // not UTF-8: unset
  unsetenv("LONG_CONTEXT_THRESHOLD");
  config = FallbackConfig::from_env();
  EXPECT_EQ(config.long_context_threshold, 1024u);
  EXPECT_EQ(config.api_url, kDefaultFallbackApiUrl);
  unsetenv("FALLBACK_API_URL");
}

TEST(BuildFallbackPrompt, PartsFollowThePromptWithNoSeparator) {
  FallbackRequest request;
  request.prompt = "Question: ";
  EXPECT_EQ(build_fallback_prompt(request), "Question: ");
  request.context_parts = {"first part", " second"};
  EXPECT_EQ(build_fallback_prompt(request), "Question: first part second");
}

}  // namespace fallback_config_test
}  // namespace kovra::gateway
