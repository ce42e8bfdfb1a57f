/*
 * These tests drive KovraEngine through a shared library whose behaviour is scripted. The fixture
 * writes the script to model.txt, passes its path as model_path and returns the loaded engine. The
 * library reads its tokens, replies and forced failures from that script and logs its calls to
 * calls.log, so a test can check both what the wrapper returned and what reached the engine.
 * Further tests cover moving and dropping the engine, load errors, and a draft check followed by
 * greedy generation.
 */
#include "inference/kovra_engine.h"

#include <gtest/gtest.h>

#include <thread>

#include "inference/engine_test_support.h"

namespace kovra::inference {
namespace kovra_engine_test {

using testing::ScratchDir;

class KovraEngineTest : public ::testing::Test {
 protected:
  // Loads the stand-in engine with a script; the call log goes to calls.log.
  KovraEngine load(const std::string& script) {
    // Two loads in one test name the same log file, and the test that counts frees relies on
    // finding the lines of both engines in it.
    const std::string model = dir_.write("model.txt", "log \"" + log_path() + "\"\n" + script);
    EngineInitParams params;
    params.model_path = model.c_str();
    params.model_id = "m";
    auto engine = load_engine_library(KOVRA_TEST_ENGINE, params);
    // EXPECT is used because ASSERT returns without a value, which does not compile in a function
    // that returns an engine.
    EXPECT_TRUE(engine.ok()) << engine.error().message();
    return std::move(engine.value());
  }
  std::string log_path() const { return (dir_.path() / "calls.log").string(); }
  std::string calls() const { return dir_.read("calls.log"); }

  ScratchDir dir_;
};

// "Hello" has no token of its own, so it splits into 1 and 2. The bos id 128000 comes out in front
// of the ids of the text.
const char kVocabulary[] = R"(
token 1 "Hel"
token 2 "lo"
token 3 " there"
token 128000 "<|begin_of_text|>"
token 128009 "<|eot_id|>"
bos 128000
)";

TEST_F(KovraEngineTest, TokenizeThroughTheLibrary) {
  KovraEngine engine = load(kVocabulary);
  EXPECT_EQ(*engine.tokenize("Hello there", 4096), (std::vector<int32_t>{128000, 1, 2, 3}));
  // The engine reports 4 ids; only the capacity's worth come back.
  EXPECT_EQ(*engine.tokenize("Hello there", 2), (std::vector<int32_t>{128000, 1}));
  // No vocabulary entry matches "xyz", so the engine returns -1, which the wrapper turns into its
  // error text.
  auto untokenizable = engine.tokenize("xyz", 16);
  ASSERT_FALSE(untokenizable.ok());
  EXPECT_EQ(untokenizable.error().message(), "Tokenization failed");
  // The explicit length 6 keeps the embedded NUL; without it the string would end after "Hel". The
  // reported position 3 is the zero-based index of the NUL.
  const std::string with_nul("Hel\0lo", 6);
  auto nul = engine.tokenize(with_nul, 16);
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().message(), "nul byte found in provided data at position: 3");
  // Three tokenize calls reached the engine; the one with the NUL did not.
  const std::string log = calls();
  EXPECT_NE(log.find("tokenize text=\"Hello there\" capacity=4096 -> 4"), std::string::npos) << log;
  EXPECT_NE(log.find("tokenize text=\"xyz\" capacity=16 -> -1"), std::string::npos) << log;
  // Two traces are ruled out: the whole text with its NUL escaped, and the text cut at the NUL,
  // which is what a C string reader would have seen.
  EXPECT_EQ(log.find("Hel\\x00"), std::string::npos) << log;
  EXPECT_EQ(log.find("text=\"Hel\""), std::string::npos) << log;
}

TEST_F(KovraEngineTest, TokenizeEmptyResultIsNotAnError) {
  // The script line makes the first tokenize call return 0. Zero ids must stay distinct from the
  // negative results that are errors.
  KovraEngine engine = load(std::string(kVocabulary) + "fail tokenize 1 0\n");
  auto ids = engine.tokenize("Hello", 4096);
  ASSERT_TRUE(ids.ok());
  EXPECT_TRUE(ids->empty());
}

TEST_F(KovraEngineTest, EvalAndLogitsFollowTheScript) {
  // Evaluations return 7 until the third one, which returns -3. The test therefore depends on
  // making exactly two successful eval calls before the failing one.
  KovraEngine engine = load(std::string(kVocabulary) + R"(
reply "Hello" => " there"
eval_result 7
fail eval 3 -3
)");
  auto prompt = engine.tokenize("Hello", 4096);
  ASSERT_TRUE(prompt.ok());
  EXPECT_EQ(*engine.eval(*prompt), 7);
  auto logits = engine.get_logits(128256);
  ASSERT_TRUE(logits.ok());
  ASSERT_EQ(logits->size(), 128256u);
  // The index of the largest logit is the predicted token, here 3, the " there" of the scripted
  // reply.
  EXPECT_EQ(std::max_element(logits->begin(), logits->end()) - logits->begin(), 3);
  EXPECT_EQ(engine.token_to_piece(3), " there");
  const int32_t next[] = {3};
  EXPECT_EQ(*engine.eval(next), 7);
  auto after_reply = *engine.get_logits(128256);
  // With " there" evaluated, the scripted reply is used up and the end token 128009 becomes the
  // top one.
  EXPECT_EQ(std::max_element(after_reply.begin(), after_reply.end()) - after_reply.begin(), 128009);
  auto failed = engine.eval(next);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "kovra_eval failed with -3");
  EXPECT_NE(calls().find("eval tokens=[128000,1,2] -> 7\n"), std::string::npos) << calls();
}

TEST_F(KovraEngineTest, LogitsCountsAndFailures) {
  {
    KovraEngine engine = load("vocab_size 4\ndefault => 2:1\n");
    // The result has the 4 floats the engine reported, not the 128256 that were asked for.
    auto logits = engine.get_logits(128256);
    ASSERT_TRUE(logits.ok());
    EXPECT_EQ(*logits, (std::vector<float>{0, 0, 1, 0}));
  }
  {
    // More than the capacity: exactly the capacity's worth.
    KovraEngine engine = load("logits_result 200000\n");
    EXPECT_EQ(engine.get_logits(10)->size(), 10u);
  }
  {
    // The first read succeeds, the second and third are made to fail. Both failures give the same
    // text, and the -5 does not show in it.
    KovraEngine engine = load("fail logits 2\nfail logits 3 -5\n");
    EXPECT_TRUE(engine.get_logits(8).ok());
    for (int i = 0; i < 2; ++i) {
      auto empty = engine.get_logits(8);
      ASSERT_FALSE(empty.ok());
      EXPECT_EQ(empty.error().message(), "get_logits failed or empty");
    }
  }
}

TEST_F(KovraEngineTest, ReusedLogitsBufferIsZeroWhereverTheEngineDoesNotWrite) {
  // The engine writes its 4 logits and reports 8, so the last 4 floats are
  // whatever the buffer held before the call.
  KovraEngine engine = load("vocab_size 4\nlogits_result 8\ndefault => 2:1\n");
  // A failed read yields an empty span, so the comparison that follows fails instead of reading a
  // missing value.
  auto read = [&engine](uint32_t capacity) {
    auto logits = engine.read_logits(capacity);
    EXPECT_TRUE(logits.ok());
    return logits.ok() ? logits.value() : std::span<float>();
  };
  const std::vector<float> expected = {0, 0, 1, 0, 0, 0, 0, 0};
  std::span<float> logits = read(8);
  EXPECT_EQ(std::vector<float>(logits.begin(), logits.end()), expected);
  // The caller does not announce a clearing here, so the next read must fill the buffer again;
  // otherwise the last 4 floats would come back as 7.
  std::fill(logits.begin(), logits.end(), 7.0f);  // a reader that leaves its marks behind
  logits = read(8);
  EXPECT_EQ(std::vector<float>(logits.begin(), logits.end()), expected);
  // All 8 floats are zeroed before logits_cleared(), as its contract demands. The next read may
  // then skip the fill and must still show zeros behind the 4 written logits.
  std::fill(logits.begin(), logits.end(), 0.0f);
  engine.logits_cleared();
  logits = read(8);
  EXPECT_EQ(std::vector<float>(logits.begin(), logits.end()), expected);
  // A smaller capacity on the reused buffer cuts the reported 8 to 6: the 4 written logits and 2
  // zeros.
  logits = read(6);
  EXPECT_EQ(std::vector<float>(logits.begin(), logits.end()), (std::vector<float>{0, 0, 1, 0, 0, 0}));
}

TEST_F(KovraEngineTest, PiecesAreTextOrAStandIn) {
  const std::string long_piece(200, 'a');
  // The doubled backslash leaves the escape for the script to decode, so token 6 holds the byte
  // 0xFF, which is invalid in UTF-8. Token 7 has a text, but its result is forced to 0.
  KovraEngine engine = load("token 5 \"" + long_piece + "\"\ntoken 6 \"ok\\xff!\"\ntoken 7 \"x\"\npiece_result 7 0\n");
  EXPECT_EQ(engine.token_to_piece(42), "tok_42");      // no such token: -1
  EXPECT_EQ(engine.token_to_piece(-1), "tok_-1");
  EXPECT_EQ(engine.token_to_piece(7), "tok_7");        // result 0
  // The engine reports the full length 200 although the buffer takes 128 bytes, so the piece must
  // be cut to 128 and not read past the buffer.
  EXPECT_EQ(engine.token_to_piece(5), std::string(128, 'a'));
  EXPECT_EQ(engine.token_to_piece(6), "ok\xEF\xBF\xBD!");
  EXPECT_NE(calls().find("token_to_piece token=5 capacity=128 -> 200"), std::string::npos);
}

TEST_F(KovraEngineTest, DropFreesOnceThenUnloads) {
  {
    // Two engines are created. The one first held by target is freed by the assignment, the other
    // when target leaves the scope; engine and moved are empty by then and free nothing, which
    // makes two frees.
    KovraEngine engine = load(kVocabulary);
    KovraEngine moved = std::move(engine);
    KovraEngine target = load(kVocabulary);  // replaced: freed at assignment
    target = std::move(moved);
  }
  // The log is read after the scope has closed, because the last free is written only then.
  const std::string log = calls();
  size_t frees = 0;
  for (size_t at = log.find("free model_id=\"m\""); at != std::string::npos; at = log.find("free model_id", at + 1)) {
    ++frees;
  }
  EXPECT_EQ(frees, 2u) << log;
}

TEST_F(KovraEngineTest, CallsFromDifferentThreadsOneAtATime) {
  KovraEngine engine = load(std::string(kVocabulary) + "reply \"Hel\" => \"lo\"\n");
  std::vector<int32_t> ids;
  // Each join ends one thread before the next starts, which keeps the calls serialised and makes
  // ids and logits visible to the threads that follow.
  std::thread([&] { ids = *engine.tokenize("Hel", 16); }).join();
  std::thread([&] { ASSERT_TRUE(engine.eval(ids).ok()); }).join();
  std::vector<float> logits;
  std::thread([&] { logits = *engine.get_logits(128256); }).join();
  EXPECT_EQ(std::max_element(logits.begin(), logits.end()) - logits.begin(), 2);
}

struct LoadCase {
  std::string name;
  std::string library;  // "" for the empty path
  std::string script;
  // Expected message. It stays empty in the "no rollback" row, which is checked separately against
  // the loader's text.
  std::string error;
  std::string cause;  // substring of the first cause; empty: no cause expected
};

class EngineLoadErrors : public KovraEngineTest {};

TEST_F(EngineLoadErrors, EachFailureHasItsText) {
  // This file exists but cannot be loaded, which makes it a different failure from the absent
  // path, under the same message.
  const std::string not_a_library = dir_.write("libnot.so", "this is not an ELF file\n");
  const LoadCase cases[] = {
      {"empty path", "", "", "Invalid library path", ""},
      {"not UTF-8", "lib\xff.so", "", "Invalid library path", ""},
      {"missing file", (dir_.path() / "absent.so").string(), "", "Failed to load kovra_engine library", "absent.so"},
      {"not a library", not_a_library, "", "Failed to load kovra_engine library", "libnot.so"},
      {"no init", KOVRA_TEST_ENGINE_NO_INIT, "", "Missing kovra_init_ex", "kovra_init_ex"},
      {"no rollback", KOVRA_TEST_ENGINE_NO_ROLLBACK, "", "", ""},
      {"null handle", KOVRA_TEST_ENGINE, "init null\n", "kovra_init_ex returned null handle", ""},
      {"bad script", KOVRA_TEST_ENGINE, "bogus\n", "kovra_init_ex returned null handle", ""},
  };
  for (const auto& c : cases) {
    // Without the old log, the existence check below speaks for this row alone, whatever the order
    // of the rows.
    std::filesystem::remove(log_path());
    const std::string model = dir_.write("model.txt", "log \"" + log_path() + "\"\n" + c.script);
    EngineInitParams params;
    params.model_path = model.c_str();
    params.model_id = "m";
    auto engine = load_engine_library(c.library, params);
    ASSERT_FALSE(engine.ok()) << c.name;
    // Here the loader's text is the message itself and not a cause, so the row skips the general
    // comparison.
    if (c.name == "no rollback") {
      // The loader's own text, and the engine was never created.
      EXPECT_NE(engine.error().message().find("undefined symbol: kovra_rollback"), std::string::npos)
          << engine.error().message();
      EXPECT_FALSE(std::filesystem::exists(log_path())) << calls();
      continue;
    }
    EXPECT_EQ(engine.error().message(), c.error) << c.name;
    if (c.cause.empty()) {
      EXPECT_TRUE(engine.error().causes().empty()) << c.name;
    } else {
      ASSERT_EQ(engine.error().causes().size(), 1u) << c.name;
      EXPECT_NE(engine.error().causes()[0].find(c.cause), std::string::npos) << engine.error().causes()[0];
    }
  }
}

}  // namespace kovra_engine_test
}  // namespace kovra::inference

namespace kovra::inference {
namespace kovra_engine_test {

// The example script of engine/README.md, driven with the call sequence of
// draft verification followed by greedy generation.
TEST_F(KovraEngineTest, ReadmeExampleVerifiesADraftAndReplies) {
  KovraEngine engine = load(R"(
token 128000 "<|begin_of_text|>"
token 128009 "<|eot_id|>"
token 1 "<|start_header_id|>"
token 2 "<|end_header_id|>"
token 3 "user"
token 4 "assistant"
token 5 "\n\n"
token 6 "hi"
token 10 "Hello"
token 11 " world"
token 7 "A"
token 8 "B"
token 9 "C"
reply 4 2 5 => "Hello world"
after 4 2 5 7 8 9 => 7:10
after 9 7 => 20:10 8:9.5
after 7 8 => 20:10 9:8
)");
  auto prompt = *engine.tokenize(
      "<|begin_of_text|><|start_header_id|>user<|end_header_id|>\n\nhi<|eot_id|>"
      "<|start_header_id|>assistant<|end_header_id|>\n\n",
      4096);
  ASSERT_EQ(prompt.front(), 128000);
  // The prompt still ends in 4 2 5 without its first id, and those last ids are what the script's
  // rules match on.
  prompt.erase(prompt.begin());
  // Tells how far the logit of t lies below the largest one; 0 means greedy choice would pick t.
  auto top_gap = [&](int32_t t) {
    auto logits = *engine.get_logits(128256);
    const float top = *std::max_element(logits.begin(), logits.end());
    return top - logits[static_cast<size_t>(t)];
  };
  std::vector<int32_t> with_draft = prompt;
  with_draft.insert(with_draft.end(), {7, 8, 9});
  ASSERT_TRUE(engine.eval(with_draft).ok());
  // The gaps follow the script: after 7 8 9 token 7 leads, after 9 7 it is 10 - 9.5 = 0.5, and
  // after 7 8 it is 10 - 8 = 2. These values are exact in a float, so plain equality works.
  EXPECT_EQ(top_gap(7), 0.0f);
  ASSERT_TRUE(engine.eval(std::vector<int32_t>{7}).ok());
  EXPECT_EQ(top_gap(8), 0.5f);
  ASSERT_TRUE(engine.eval(std::vector<int32_t>{8}).ok());
  EXPECT_EQ(top_gap(9), 2.0f);

  // Evaluating the bare prompt again puts 4 2 5 at the end, which starts the scripted reply.
  ASSERT_TRUE(engine.eval(prompt).ok());
  std::string text;
  // The bound ends the test even if no end token arrives. Here the loop takes 10 and 11, then
  // stops at an end token before its text is added.
  for (int i = 0; i < 256; ++i) {
    auto logits = *engine.get_logits(128256);
    const auto next = static_cast<int32_t>(std::max_element(logits.begin(), logits.end()) - logits.begin());
    if (next == 128001 || next == 128009) break;
    text += engine.token_to_piece(next);
    ASSERT_TRUE(engine.eval(std::vector<int32_t>{next}).ok());
  }
  EXPECT_EQ(text, "Hello world");
}

}  // namespace kovra_engine_test
}  // namespace kovra::inference
