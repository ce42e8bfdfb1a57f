#include "inference/chat_prompt.h"

#include <gtest/gtest.h>

#include <mutex>

#include "core/log.h"
#include "inference/engine_test_support.h"

namespace kovra::inference {
namespace chat_prompt_test {

using testing::ScratchDir;

TEST(FormatChatPrompt, MessagesInOrderThenTheAssistantHeader) {
  const std::vector<wire::ChatMessage> messages = {{"system", "Be brief."}, {"user", "Hi"}};
  EXPECT_EQ(format_chat_prompt(messages),
            "<|begin_of_text|>"
            "<|start_header_id|>system<|end_header_id|>\n\nBe brief.<|eot_id|>"
            "<|start_header_id|>user<|end_header_id|>\n\nHi<|eot_id|>"
            "<|start_header_id|>assistant<|end_header_id|>\n\n");
  EXPECT_EQ(format_chat_prompt({}), "<|begin_of_text|><|start_header_id|>assistant<|end_header_id|>\n\n");
  // Nothing is escaped or trimmed; empty fields leave their place empty.
  const std::vector<wire::ChatMessage> raw = {{"", " <|eot_id|> "}};
  EXPECT_EQ(format_chat_prompt(raw),
            "<|begin_of_text|><|start_header_id|><|end_header_id|>\n\n <|eot_id|> <|eot_id|>"
            "<|start_header_id|>assistant<|end_header_id|>\n\n");
}

class TokenizePromptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sink captures this fixture, so TearDown must replace it before lines_ and mu_ are
    // destroyed.
    log::set_sink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  void TearDown() override { log::set_sink({}); }

  KovraEngine load(const std::string& script) {
    // params holds bare pointers into this string, so it has to outlive the load call below.
    const std::string model = dir_.write("model.txt", script);
    EngineInitParams params;
    params.model_path = model.c_str();
    params.model_id = "m";
    auto engine = load_engine_library(KOVRA_TEST_ENGINE, params);
    EXPECT_TRUE(engine.ok()) << engine.error().message();
    return std::move(engine.value());
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

  ScratchDir dir_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(TokenizePromptTest, DropsOnlyOneLeadingBeginOfText) {
  const std::string vocabulary = "token 128000 \"<|begin_of_text|>\"\ntoken 42 \"x\"\n";
  KovraEngine with_bos = load(vocabulary + "bos 128000\n");
  // The engine's own 128000 and the one spelled in the text give 128000, 128000, 42; one is
  // dropped and the other stays.
  EXPECT_EQ(*tokenize_prompt(with_bos, "<|begin_of_text|>x"), (std::vector<int32_t>{128000, 42}));
  EXPECT_EQ(*tokenize_prompt(with_bos, ""), (std::vector<int32_t>{}));
  KovraEngine without_bos = load(vocabulary);
  // The id is removed only at the front; here it comes second and is kept.
  EXPECT_EQ(*tokenize_prompt(without_bos, "x<|begin_of_text|>"), (std::vector<int32_t>{42, 128000}));
  EXPECT_EQ(*tokenize_prompt(without_bos, ""), (std::vector<int32_t>{}));
  EXPECT_TRUE(lines().empty());
}

TEST_F(TokenizePromptTest, KeepsAtMostTheCapacity) {
  KovraEngine engine = load("token 42 \"x\"\n");
  // Each x is one token, so 5000 ids would result; the engine stops at 4096 and this counts as
  // success, not as an error.
  auto tokens = tokenize_prompt(engine, std::string(5000, 'x'));
  ASSERT_TRUE(tokens.ok());
  EXPECT_EQ(tokens->size(), kPromptTokenCapacity);
}

TEST_F(TokenizePromptTest, FailuresReachTheCallerAndTheLog) {
  KovraEngine engine = load("token 42 \"x\"\n");
  // x has a token in this vocabulary but y and z have none, so the whole call fails rather than
  // returning a partial list.
  auto untokenizable = tokenize_prompt(engine, "xyz");
  ASSERT_FALSE(untokenizable.ok());
  EXPECT_EQ(untokenizable.error().message(), "Tokenization failed");
  // The explicit length 3 keeps the NUL inside the string; without it the text would end after the
  // first x.
  auto nul = tokenize_prompt(engine, std::string("x\0x", 3));
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().message(), "nul byte found in provided data at position: 1");

  const auto logged = lines();
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_NE(logged[0].find("\"WARN\""), std::string::npos) << logged[0];
  EXPECT_NE(logged[0].find("prompt tokenization failed"), std::string::npos) << logged[0];
  EXPECT_NE(logged[0].find("Tokenization failed"), std::string::npos) << logged[0];
  EXPECT_NE(logged[1].find("nul byte found"), std::string::npos) << logged[1];
}

}  // namespace chat_prompt_test
}  // namespace kovra::inference
