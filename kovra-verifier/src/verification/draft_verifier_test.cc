#include "verification/draft_verifier.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "standin/engine.h"

namespace kovra::verification {
namespace draft_verifier_test {

// The prompt's ids, as the chat "hi" tokenizes in the node. After it the
// model says "Hello world!"; the logits right after the prompt put 7 and 8
// half a unit and exactly one unit below the top, and 9 at NaN (of equally
// long rules the first wins).
const std::vector<int32_t> kPrompt = {128000, 1, 3, 2, 5, 6, 128009, 1, 4, 2, 5};
const char kDraftScript[] = R"(
token 7 "A"
token 8 "B"
token 9 "C"
token 10 "Hello"
token 11 " world"
token 12 "!"
after 4 2 5 => 10:10 7:9.5 8:9 9:nan
reply 4 2 5 => "Hello world!"
)";
constexpr uint32_t kLogitsCapacity = 128256;

// The stand-in engine's scripted model in process, behind DraftModel. It
// keeps each evaluated batch and checks the verifier's side of the logits
// contract: logits_cleared comes only after every float handed out is zero.
class StandinModel : public DraftModel {
 public:
  explicit StandinModel(const std::string& script) {
    std::string pattern = (std::filesystem::temp_directory_path() / "kovra-verifier-XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
    const std::string path = (dir_ / "model.txt").string();
    std::ofstream(path, std::ios::binary) << script;
    KovraEngineInitParams params{};
    params.model_path = path.c_str();
    params.layer_end = -1;
    params.model_id = "m";
    engine_.reset(kovra_standin::Engine::create(&params));
  }
  ~StandinModel() override {
    engine_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  bool loaded() const { return engine_ != nullptr; }
  const std::vector<std::vector<int32_t>>& evals() const { return evals_; }

  bool eval(std::span<const int32_t> tokens) override {
    evals_.emplace_back(tokens.begin(), tokens.end());
    return engine_->eval(tokens.data(), static_cast<uint32_t>(tokens.size())) >= 0;
  }
  std::optional<std::span<float>> read_logits() override {
    buffer_.assign(kLogitsCapacity, 0.0f);
    const int32_t r = engine_->get_logits(buffer_.data(), kLogitsCapacity);
    if (r <= 0) return std::nullopt;
    handed_out_ = std::min<size_t>(kLogitsCapacity, static_cast<size_t>(r));
    return std::span<float>(buffer_.data(), handed_out_);
  }
  void logits_cleared() override {
    EXPECT_TRUE(std::all_of(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(handed_out_),
                            [](float f) { return f == 0.0f; }));
  }
  std::string token_to_piece(int32_t token) override {
    char piece[128] = {};
    const int32_t r = engine_->token_to_piece(token, piece, sizeof piece);
    return r > 0 ? std::string(piece, static_cast<size_t>(r)) : "tok_" + std::to_string(token);
  }

 private:
  std::filesystem::path dir_;
  std::unique_ptr<kovra_standin::Engine> engine_;
  std::vector<std::vector<int32_t>> evals_;
  std::vector<float> buffer_;
  size_t handed_out_ = 0;
};

struct DraftCase {
  std::vector<int32_t> draft;
  bool rejected;
  uint64_t rejected_at;
  std::vector<int32_t> accepted;
  const char* accepted_text;
};

TEST(DraftVerifier, DraftTokensAreJudgedOnTheirOwnContext) {
  const DraftCase cases[] = {
      {{}, false, 0, {}, ""},
      {{10, 11, 12}, false, 0, {10, 11, 12}, "Hello world!"},
      {{10, 11, 9, 12}, true, 2, {10, 11}, "Hello world"},
      {{7}, false, 0, {7}, "A"},   // 0.5 below the top
      {{8}, true, 0, {}, ""},      // exactly 1.0 below
      {{9}, true, 0, {}, ""},      // NaN
      {{-1}, true, 0, {}, ""},
      {{128256}, true, 0, {}, ""},  // beyond the logits returned
      {{10, 12, 11}, true, 1, {10}, "Hello"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.draft));
    StandinModel model(kDraftScript);
    ASSERT_TRUE(model.loaded());
    const DraftVerification v = verify_draft(model, kPrompt, c.draft);
    EXPECT_EQ(v.rejected, c.rejected);
    if (c.rejected) {
      EXPECT_EQ(v.rejected_at, c.rejected_at);
    }
    EXPECT_EQ(v.accepted_tokens, c.accepted);
    EXPECT_EQ(v.accepted_text, c.accepted_text);
    EXPECT_FALSE(v.engine_failed);
    // The prompt is evaluated alone, then each accepted token on its own;
    // the token after a rejection is never looked at.
    std::vector<std::vector<int32_t>> expected = {kPrompt};
    for (int32_t token : c.accepted) expected.push_back({token});
    EXPECT_EQ(model.evals(), expected);
  }
}

TEST(DraftVerifier, EngineFailuresShortenTheVerification) {
  const struct {
    const char* failure;
    std::vector<int32_t> accepted;
    const char* accepted_text;
  } cases[] = {
      {"fail eval 1\n", {}, ""},                           // the prompt
      {"fail eval 3\n", {10, 11}, "Hello world"},          // the second accepted token stays accepted
      {"fail logits 2\n", {10}, "Hello"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure);
    StandinModel model(std::string(kDraftScript) + c.failure);
    ASSERT_TRUE(model.loaded());
    const DraftVerification v = verify_draft(model, kPrompt, std::vector<int32_t>{10, 11, 12});
    EXPECT_FALSE(v.rejected);
    EXPECT_EQ(v.accepted_tokens, c.accepted);
    EXPECT_EQ(v.accepted_text, c.accepted_text);
    EXPECT_TRUE(v.engine_failed);
  }
}

}  // namespace draft_verifier_test
}  // namespace kovra::verification
