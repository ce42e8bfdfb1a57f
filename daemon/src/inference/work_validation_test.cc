/*
 * Runs a table of requests through the validation and compares the reason given, including
 * requests that break several rules at once.
 */
#include "inference/work_validation.h"

#include <gtest/gtest.h>

namespace kovra::inference {
namespace work_validation_test {

TEST(ValidateWorkRequest, FirstFailingCheckDecides) {
  struct Case {
    wire::WorkRequest request;
    std::optional<std::string> reason;
  };
  // Exactly the limit, which is still accepted; one more "a" is refused.
  const std::string long_ascii(16000, 'a');
  std::string three_byte;
  // Only 6000 characters, yet over the limit, which shows that bytes are counted.
  for (int i = 0; i < 6000; ++i) three_byte += "\xE2\x82\xAC";  // 18000 bytes
  // The row with a blank id, a blank context and 0 tokens fixes the order of the checks.
  // "\xE3\x80\x80" is U+3000 and "\xC2\xA0" is U+00A0, both Unicode white space beyond ASCII.
  const Case cases[] = {
      {{"r1", "hello", 1, std::nullopt}, std::nullopt},
      {{"r1", "hello", 1024, 5}, std::nullopt},
      {{"r1", long_ascii, 4, std::nullopt}, std::nullopt},
      {{" \t", " ", 0, std::nullopt}, "request_id is required"},
      {{"", "hello", 4, std::nullopt}, "request_id is required"},
      {{"\xE3\x80\x80", "hello", 4, std::nullopt}, "request_id is required"},
      {{"r1", "\n\xC2\xA0", 4, std::nullopt}, "prompt_context is required"},
      {{"r1", long_ascii + "a", 4, std::nullopt}, "prompt_context exceeds 16k characters"},
      {{"r1", three_byte, 4, std::nullopt}, "prompt_context exceeds 16k characters"},
      {{"r1", long_ascii + "a", 0, std::nullopt}, "prompt_context exceeds 16k characters"},
      {{"r1", "hello", 0, std::nullopt}, "min_tokens must be in range 1..=1024"},
      {{"r1", "hello", 1025, std::nullopt}, "min_tokens must be in range 1..=1024"},
      {{"r1", "hello", -3, std::nullopt}, "min_tokens must be in range 1..=1024"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validate_work_request(c.request), c.reason)
        << c.request.request_id << " / " << c.request.prompt_context.size() << " / " << c.request.min_tokens;
  }
}

}  // namespace work_validation_test
}  // namespace kovra::inference
