/*
 * Tests the script parser and the lookups on the Script it returns. Most tests parse a small
 * script through parse() and then query tokens, logits or faults; the last feeds broken scripts to
 * parse_script and compares the whole error text. top() stands in for greedy generation by picking
 * the token with the highest logit.
 */
#include "standin/script.h"

#include <gtest/gtest.h>

namespace kovra_standin {
namespace {

// A parse error fails the test but still returns a default Script, so the checks after it run and
// may fail as well.
Script parse(std::string_view text) {
  auto s = parse_script(text);
  if (auto* e = std::get_if<std::string>(&s)) {
    ADD_FAILURE() << *e;
    return {};
  }
  return std::get<Script>(std::move(s));
}

// The raw string leaves escapes such as \n and \xff for the script parser to decode. "after 9 8"
// and "after 8" overlap on purpose, to test that the longer context wins.
const char kScript[] = R"(
# vocabulary
token 1 "Hel"
token 2 "Hello"
token 3 " world"
token 4 "\n"
token 5 "\xff\xfe"
token 128000 "<|begin_of_text|>"
token 128009 "<|eot_id|>"
bos 128000
reply "Hello" => " world" "\n"
after 9 8 => 7:10 6:9.5
after 8 => 6:3
)";

TEST(StandinScript, TokenizesLongestPieceFirst) {
  Script s = parse(kScript);
  EXPECT_EQ(*s.tokenize("Hello world"), (std::vector<int32_t>{128000, 2, 3}));
  // "Hello" does not fit here, so the shorter piece is taken, and false leaves out the bos id.
  EXPECT_EQ(*s.tokenize("Hel<|eot_id|>", false), (std::vector<int32_t>{1, 128009}));
  EXPECT_EQ(*s.tokenize(""), (std::vector<int32_t>{128000}));
  EXPECT_FALSE(s.tokenize("Hex").has_value());  // 'x' is covered by no piece
  s.unknown = 0;
  // One unknown id for each of the three bytes.
  EXPECT_EQ(*s.tokenize("Hex", false), (std::vector<int32_t>{0, 0, 0}));
  EXPECT_EQ(s.pieces.at(5), "\xff\xfe");
  EXPECT_EQ(s.pieces.at(4), "\n");
}

// max_element returns the first of equal values, so a context whose logits are all 0 would give
// token 0.
int32_t top(const Script& s, const std::vector<int32_t>& context) {
  std::vector<float> logits;
  s.logits_for(context, logits);
  EXPECT_EQ(logits.size(), s.vocab_size);
  return static_cast<int32_t>(std::max_element(logits.begin(), logits.end()) - logits.begin());
}

TEST(StandinScript, RepliesAndRulesFollowTheContext) {
  Script s = parse(kScript);
  // The reply's context is just {2}, since quoted text is tokenized without bos; it matches
  // because only the end of the context is compared.
  EXPECT_EQ(top(s, {128000, 2}), 3);
  EXPECT_EQ(top(s, {128000, 2, 3}), 4);
  EXPECT_EQ(top(s, {128000, 2, 3, 4}), 128009);  // end of the reply
  EXPECT_EQ(top(s, {42}), 128009);               // no rule: end of turn
  EXPECT_EQ(top(s, {1, 8}), 6);
  std::vector<float> logits;
  s.logits_for({1, 9, 8}, logits);  // the longer rule wins
  EXPECT_EQ(logits[7], 10.0f);
  EXPECT_EQ(logits[6], 9.5f);
  EXPECT_EQ(logits[0], 0.0f);
}

TEST(StandinScript, SwitchesAndFaults) {
  // The small vocab_size parses only because the default line replaces the built-in 128009 and the
  // reply ends with "then none".
  Script s = parse(R"(
vocab_size 16
default => 3:1
fail eval 2 -3
fail logits 4..
fail tokenize 1
eval_result 7
logits_result 200
piece_result 42 -1
init null
log "/tmp/x y.log"
reply 1 => 2 then none
)");
  EXPECT_EQ(s.vocab_size, 16u);
  EXPECT_EQ(top(s, {5}), 3);
  EXPECT_EQ(top(s, {1, 2}), 3);  // no end token after the reply: the default
  EXPECT_EQ(s.fault_for(Call::kEval, 1), nullptr);
  ASSERT_NE(s.fault_for(Call::kEval, 2), nullptr);
  EXPECT_EQ(s.fault_for(Call::kEval, 2)->result, -3);
  EXPECT_EQ(s.fault_for(Call::kEval, 3), nullptr);
  EXPECT_EQ(s.fault_for(Call::kLogits, 3), nullptr);
  // "4.." covers call 9 as well, with the default result 0 for logits.
  EXPECT_EQ(s.fault_for(Call::kLogits, 9)->result, 0);
  EXPECT_EQ(s.fault_for(Call::kTokenize, 1)->result, -1);
  EXPECT_EQ(s.eval_result, 7);
  EXPECT_EQ(*s.logits_result, 200);
  EXPECT_EQ(s.piece_results.at(42), -1);
  EXPECT_TRUE(s.init_null);
  EXPECT_EQ(s.log_path, "/tmp/x y.log");
}

TEST(StandinScript, ErrorsNameTheLine) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"token 1 \"a\"\nbogus 1", "line 2: unknown directive bogus"},
      {"token 1 \"a", "line 1: unterminated string"},
      {"after \"zz\" => 1:1", "line 1: text \"zz\" is not covered by the vocabulary"},
      {"vocab_size 4\nafter 1 => 9:1", "logit for token 9 is outside vocab_size"},
      {"fail eval 0", "line 1: bad call number 0"},
      {"token 1 \"a\"\ntoken 1 \"b\"", "line 2: token 1 declared twice"},
  };
  for (const auto& c : cases) {
    auto s = parse_script(c.text);
    ASSERT_TRUE(std::holds_alternative<std::string>(s)) << c.text;
    EXPECT_EQ(std::get<std::string>(s), c.error);
  }
}

}  // namespace
}  // namespace kovra_standin
