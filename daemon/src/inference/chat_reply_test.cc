/*
 * Compares the reply texts as exact strings, so a change in key order, spacing or escaping fails
 * here even when the JSON means the same.
 */
#include "inference/chat_reply.h"

#include <gtest/gtest.h>

namespace kovra::inference {
namespace chat_reply_test {

TEST(ChatReply, WholeAnswerHasSortedKeysAndZeroUsage) {
  EXPECT_EQ(chat_completion_json("req-1", std::nullopt, "Hi \"there\"\n", 1700000000),
            R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":"Hi \"there\"\n","role":"assistant"}}],)"
            R"("created":1700000000,"id":"req-1","model":"kovra-hybrid","object":"chat.completion",)"
            R"("usage":{"completion_tokens":0,"prompt_tokens":0,"total_tokens":0}})");
  // An empty model name is present, so it is echoed rather than replaced by the default that
  // nullopt gets above.
  EXPECT_NE(chat_completion_json("req-1", std::string(""), "", 0).find(R"("model":"")"), std::string::npos);
}

TEST(ChatReply, ContentAndFinalChunks) {
  EXPECT_EQ(chat_chunk_json("req-2", std::string("m"), std::string_view("a\nb"), 5),
            R"({"choices":[{"delta":{"content":"a\nb"},"finish_reason":null,"index":0}],)"
            R"("created":5,"id":"req-2","model":"m","object":"chat.completion.chunk"})");
  // Without content the delta is an empty object, not a missing key, and finish_reason changes
  // from null to "stop".
  EXPECT_EQ(chat_chunk_json("req-2", std::nullopt, std::nullopt, 6),
            R"({"choices":[{"delta":{},"finish_reason":"stop","index":0}],)"
            R"("created":6,"id":"req-2","model":"kovra-hybrid","object":"chat.completion.chunk"})");
  EXPECT_EQ(no_engine_event_json(), R"({"error":"No model engine loaded in this daemon"})");
  // One millisecond short of two seconds still counts as 1.
  EXPECT_EQ(unix_seconds(1999), 1u);
}

}  // namespace chat_reply_test
}  // namespace kovra::inference
