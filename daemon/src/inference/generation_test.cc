#include "inference/generation.h"

#include <gtest/gtest.h>

#include "inference/chat_prompt.h"
#include "inference/engine_test_support.h"

namespace kovra::inference {
namespace generation_test {

using testing::ScratchDir;

// The chat "hi" tokenizes to 128000 1 3 2 5 6 128009 1 4 2 5 (the engine's
// bos is dropped; the prompt's own marker stays).
const char kChatVocabulary[] = R"(
token 128000 "<|begin_of_text|>"
token 128001 "<|end_of_text|>"
token 128009 "<|eot_id|>"
token 1 "<|start_header_id|>"
token 2 "<|end_header_id|>"
token 3 "user"
token 4 "assistant"
token 5 "\n\n"
token 6 "hi"
token 7 "A"
token 8 "B"
token 9 "C"
token 10 "Hello"
token 11 " world"
token 12 "!"
bos 128000
)";

class GenerationTest : public ::testing::Test {
 protected:
  // Loads the stand-in engine with the chat vocabulary plus `script`,
  // tokenizes the chat "hi" (which starts the request's context) and keeps
  // the prompt ids. The call log goes to calls.log, emptied first.
  KovraEngine load(const std::string& script) {
    dir_.write("calls.log", "");  // each engine's log starts empty
    const std::string model =
        dir_.write("model.txt", "log \"" + (dir_.path() / "calls.log").string() + "\"\n" + kChatVocabulary + script);
    EngineInitParams params;
    params.model_path = model.c_str();
    params.model_id = "m";
    auto engine = load_engine_library(KOVRA_TEST_ENGINE, params);
    EXPECT_TRUE(engine.ok()) << engine.error().message();
    start_request(*engine);
    return std::move(engine.value());
  }
  void start_request(KovraEngine& engine) {
    const std::vector<wire::ChatMessage> messages = {{"user", "hi"}};
    auto tokens = tokenize_prompt(engine, format_chat_prompt(messages));
    ASSERT_TRUE(tokens.ok()) << tokens.error().message();
    prompt_ = std::move(tokens.value());
  }
  std::string greedy(KovraEngine& engine, uint32_t budget) {
    std::string text;
    generate_greedy(engine, prompt_, budget, [&](std::string_view piece) { text += piece; });
    return text;
  }
  std::string calls() const { return dir_.read("calls.log"); }

  ScratchDir dir_;
  std::vector<int32_t> prompt_;
};

TEST_F(GenerationTest, GreedyReplyIsThePiecesInOrder) {
  KovraEngine engine = load("reply 4 2 5 => \"Hello world!\"\n");
  EXPECT_EQ(prompt_, (std::vector<int32_t>{128000, 1, 3, 2, 5, 6, 128009, 1, 4, 2, 5}));
  std::vector<std::string> pieces;
  generate_greedy(engine, prompt_, 256, [&](std::string_view piece) { pieces.emplace_back(piece); });
  EXPECT_EQ(pieces, (std::vector<std::string>{"Hello", " world", "!"}));
  // The prompt once, then each emitted id on its own; the stop id is
  // neither emitted nor evaluated.
  const std::string log = calls();
  EXPECT_NE(log.find("eval tokens=[128000,1,3,2,5,6,128009,1,4,2,5] -> 0\n"
                     "get_logits capacity=128256 -> 128256\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("eval tokens=[12] -> 0\nget_logits capacity=128256 -> 128256\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("eval tokens=[128009]"), std::string::npos) << log;
  EXPECT_EQ(log.find("token_to_piece token=128009"), std::string::npos) << log;
}

TEST_F(GenerationTest, PiecesPassThroughUntouched) {
  KovraEngine engine = load("token 20 \"  \\xff\\n\"\nreply 4 2 5 => 20 10 99\n");
  // Invalid UTF-8 becomes U+FFFD in the binding; an id without a piece
  // renders as tok_<id>; spaces and line feeds stay.
  EXPECT_EQ(greedy(engine, 256), "  \xEF\xBF\xBD\nHellotok_99");
}

TEST_F(GenerationTest, StopIdsEndTheReply) {
  for (const char* stop : {"128001", "128009"}) {
    SCOPED_TRACE(stop);
    KovraEngine engine = load(std::string("reply 4 2 5 => \"Hello world\" then ") + stop + "\n");
    EXPECT_EQ(greedy(engine, 256), "Hello world");
    // A stop on the first step gives nothing.
    KovraEngine first = load(std::string("default => ") + stop + ":10\n");
    EXPECT_EQ(greedy(first, 256), "");
  }
  // Other ids near the stop ids are ordinary tokens.
  KovraEngine engine = load("token 128002 \"<x>\"\nreply 4 2 5 => 128002 \"!\"\n");
  EXPECT_EQ(greedy(engine, 256), "<x>!");
}

TEST_F(GenerationTest, BudgetCountsPieces) {
  const struct { uint32_t budget; const char* text; } cases[] = {
      {0, ""}, {1, "Hello"}, {2, "Hello world"}, {3, "Hello world!"}, {4, "Hello world!"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.budget);
    KovraEngine engine = load("reply 4 2 5 => \"Hello world!\"\n");
    EXPECT_EQ(greedy(engine, c.budget), c.text);
    // The prompt is evaluated even when nothing may be generated.
    EXPECT_NE(calls().rfind("eval tokens=[128000,1,3,2,5,6,128009,1,4,2,5] -> 0"), std::string::npos);
  }
  KovraEngine endless = load("default => 7:1\n");
  EXPECT_EQ(greedy(endless, 5), "AAAAA");
}

TEST_F(GenerationTest, EvalFailureAtCallKKeepsWhatWasEmitted) {
  // Call 1 is the prompt; call k > 1 evaluates the (k-1)-th piece, which was
  // already handed on.
  const struct { int k; const char* text; } cases[] = {
      {1, ""}, {2, "Hello"}, {3, "Hello world"}, {4, "Hello world!"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.k);
    KovraEngine engine = load("reply 4 2 5 => \"Hello world!\"\nfail eval " + std::to_string(c.k) + "\n");
    EXPECT_EQ(greedy(engine, 256), c.text);
    // Nothing is asked of the engine after the failure.
    const std::string log = calls();
    const std::string failed = "-> -1\n";
    const auto at = log.find(failed);
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_EQ(at + failed.size(), log.size()) << log;
  }
}

TEST_F(GenerationTest, FailedOrEmptyLogitsEndTheReply) {
  const struct { const char* script; const char* text; } cases[] = {
      {"logits_result 0\n", ""},
      {"logits_result -3\n", ""},
      {"fail logits 2\n", "Hello"},
      {"fail logits 3..\n", "Hello world"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    KovraEngine engine = load(std::string("reply 4 2 5 => \"Hello world!\"\n") + c.script);
    EXPECT_EQ(greedy(engine, 256), c.text);
  }
}

TEST_F(GenerationTest, ShortLogitsStillPickTheirArgmax) {
  // An engine with a smaller vocabulary returns fewer logits than asked.
  KovraEngine engine = load("vocab_size 13\ndefault => 8:1\nreply 4 2 5 => \"Hello\" then 7\nafter 10 7 => 12:1\n");
  EXPECT_EQ(greedy(engine, 4), "HelloA!B");
}

// The speculative answer equals the plain greedy one: the accepted draft
// text, then the greedy continuation after it, nothing repeated.
TEST_F(GenerationTest, SpeculativeAnswerContinuesAfterTheAcceptedDraft) {
  const std::string script = "reply 4 2 5 => \"Hello world! Hello\"\ntoken 13 \" \"\n";
  KovraEngine plain = load(script);
  const std::string expected = greedy(plain, 256);
  ASSERT_EQ(expected, "Hello world! Hello");

  const struct { std::vector<int32_t> draft; uint32_t budget; const char* text; size_t accepted; } cases[] = {
      {{10, 11, 9, 7}, 256, "Hello world! Hello", 2},  // rejected at 9
      {{10, 11, 12, 13, 10}, 256, "Hello world! Hello", 5},
      {{}, 256, "Hello world! Hello", 0},
      {{8}, 256, "Hello world! Hello", 0},
      {{10, 11, 9}, 3, "Hello world!", 2},  // the draft uses up part of the budget
      {{10, 11, 12}, 2, "Hello world", 2},  // only the budget's worth is verified
      {{10, 11}, 0, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.draft) + " budget " + std::to_string(c.budget));
    KovraEngine engine = load(script);
    std::string text;
    const DraftVerification v =
        generate_speculative(engine, prompt_, c.draft, c.budget, [&](std::string_view piece) { text += piece; });
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(v.accepted_tokens.size(), c.accepted);
  }
}

TEST_F(GenerationTest, NothingIsGeneratedAfterAFailedVerification) {
  KovraEngine engine = load("reply 4 2 5 => \"Hello world!\"\nfail eval 2\n");
  std::string text;
  const DraftVerification v =
      generate_speculative(engine, prompt_, std::vector<int32_t>{10, 11}, 256, [&](std::string_view p) { text += p; });
  EXPECT_TRUE(v.engine_failed);
  // The accepted token's piece was already produced; its context was not.
  EXPECT_EQ(text, "Hello");
}

}  // namespace generation_test
}  // namespace kovra::inference
