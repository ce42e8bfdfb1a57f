#include "inference/engine_loading.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>

#include "core/log.h"
#include "inference/engine_test_support.h"

namespace kovra::inference {
namespace engine_loading_test {

using testing::ScratchDir;

// Runs the test inside a scratch working directory and captures log lines.
class EngineLoadingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char buf[4096];
    ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
    old_cwd_ = buf;
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    // The nothing-to-load outcome is logged at DEBUG, so the filter is lowered for the tests to
    // see it.
    log::set_filter(log::Filter{log::Level::kDebug, {}});
    log::set_sink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  void TearDown() override {
    // The sink goes first because it captures this fixture, and the old working directory is
    // restored before dir_ deletes the scratch one.
    log::set_sink({});
    log::set_filter(log::Filter{});
    ASSERT_EQ(chdir(old_cwd_.c_str()), 0);
  }

  // copy_file refuses to overwrite, so a test can install each relative path only once.
  void install_library(const std::string& relative) {
    std::filesystem::create_directories((dir_.path() / relative).parent_path());
    std::filesystem::copy_file(KOVRA_TEST_ENGINE, dir_.path() / relative);
  }
  // Puts a log line ahead of the script, with an absolute path for calls.log. Each call rewrites
  // the same model.txt.
  std::string model(const std::string& script) {
    return dir_.write("model.txt", "log \"" + (dir_.path() / "calls.log").string() + "\"\n" + script);
  }
  std::string logged() {
    std::lock_guard lock(mu_);
    std::string all;
    for (const auto& l : lines_) all += l + "\n";
    return all;
  }

  ScratchDir dir_;
  std::string old_cwd_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(EngineLoadingTest, CandidateOrder) {
  EXPECT_EQ(engine_library_candidates(std::nullopt), std::nullopt);
  EXPECT_EQ(*engine_library_candidates(std::string("")), "");
  EXPECT_EQ(*engine_library_candidates(std::string("/x/y.so")), "/x/y.so");
  install_library("bitnet/libkovra_engine.so");
  EXPECT_EQ(*engine_library_candidates(std::nullopt), "bitnet/libkovra_engine.so");
  // Both candidates exist from here on, which shows that the working directory wins over bitnet/.
  install_library("libkovra_engine.so");
  EXPECT_EQ(*engine_library_candidates(std::nullopt), "./libkovra_engine.so");
}

TEST_F(EngineLoadingTest, LoadsFromTheBitnetFolder) {
  install_library("bitnet/libkovra_engine.so");
  auto engine = load_engine(std::nullopt, model(""), {});
  ASSERT_TRUE(engine.has_value()) << logged();
  EXPECT_NE(logged().find("Loaded KovraEngine from bitnet/libkovra_engine.so"), std::string::npos) << logged();
}

TEST_F(EngineLoadingTest, BareLibraryNameIsOpenedFromTheWorkingDirectory) {
  install_library("libkovra_engine.so");
  // The bare name passes through engine_library_candidates unchanged, so finding the copy in the
  // scratch directory is up to load_engine_library.
  auto engine = load_engine(std::string("libkovra_engine.so"), model(""), {});
  EXPECT_TRUE(engine.has_value()) << logged();
}

TEST_F(EngineLoadingTest, InitRecordReachesTheEngine) {
  struct Case {
    EngineOptions options;
    const char* line;
  } cases[] = {
      {{0, 0, "default-model"}, "layer_start=0 layer_end=-1 model_id=\"default-model\" reserved=0"},
      {{3, 12, "llama-3"}, "layer_start=3 layer_end=12 model_id=\"llama-3\" reserved=0"},
  };
  for (const auto& c : cases) {
    // Clears the previous case's calls, so the searches below can match only lines from this load.
    std::filesystem::remove(dir_.path() / "calls.log");
    const std::string path = model("");
    auto engine = load_engine(std::string(KOVRA_TEST_ENGINE), path, c.options);
    ASSERT_TRUE(engine.has_value()) << logged();
    engine.reset();  // the engine logs the model id it copied when it is freed
    const std::string calls = dir_.read("calls.log");
    EXPECT_NE(calls.find("init model_path=\"" + path + "\" " + c.line), std::string::npos) << calls;
    EXPECT_NE(calls.find("free model_id=\"" + c.options.model_id + "\""), std::string::npos) << calls;
  }
}

TEST_F(EngineLoadingTest, NothingToLoad) {
  // The first call has a library but no model; the second has a model but no library, as the
  // scratch directory holds no candidate.
  EXPECT_FALSE(load_engine(std::string(KOVRA_TEST_ENGINE), std::nullopt, {}).has_value());
  EXPECT_FALSE(load_engine(std::nullopt, model(""), {}).has_value());
  const std::string log = logged();
  EXPECT_NE(log.find("BITNET_LIB or BITNET_MODEL not set, KovraEngine unavailable"), std::string::npos) << log;
  EXPECT_NE(log.find("\"level\":\"DEBUG\""), std::string::npos) << log;
  EXPECT_EQ(log.find("WARN"), std::string::npos) << log;
}

TEST_F(EngineLoadingTest, FailuresAreWarningsWithTheOuterMessage) {
  install_library("libkovra_engine.so");  // an empty BITNET_LIB still fails
  EXPECT_FALSE(load_engine(std::string(""), model(""), {}).has_value());
  // This library opens but lacks the init symbol, so it fails at a later stage than the empty path
  // above.
  EXPECT_FALSE(load_engine(std::string(KOVRA_TEST_ENGINE_NO_INIT), model(""), {}).has_value());
  const std::string log = logged();
  EXPECT_NE(log.find("\"err\":\"Invalid library path\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"err\":\"Missing kovra_init_ex\""), std::string::npos) << log;
  EXPECT_NE(log.find("Failed to load KovraEngine"), std::string::npos) << log;
}

TEST_F(EngineLoadingTest, ReadsTheEnvironment) {
  ASSERT_EQ(setenv("BITNET_LIB", KOVRA_TEST_ENGINE, 1), 0);
  ASSERT_EQ(setenv("BITNET_MODEL", model("").c_str(), 1), 0);
  EXPECT_TRUE(load_engine_from_environment({}).has_value());
  // The byte 0xff cannot occur in UTF-8, so the model counts as unset and the load is skipped,
  // though BITNET_LIB is still set.
  ASSERT_EQ(setenv("BITNET_MODEL", "\xff", 1), 0);  // not UTF-8: unset
  EXPECT_FALSE(load_engine_from_environment({}).has_value());
  unsetenv("BITNET_LIB");
  unsetenv("BITNET_MODEL");
  EXPECT_NE(logged().find("KovraEngine unavailable"), std::string::npos);
}

}  // namespace engine_loading_test
}  // namespace kovra::inference
