#include "core/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace kovra {
namespace {

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(AtomicFile, ReplacesContentsAndSetsMode) {
  auto dir = std::filesystem::temp_directory_path() / ("kovra-atomic-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto file = dir / "f.json";
  ASSERT_TRUE(write_file_atomically(file, "first", 0600).ok());
  ASSERT_TRUE(write_file_atomically(file, "second", 0600).ok());
  EXPECT_EQ(slurp(file), "second");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary files are left behind.
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir)) ++entries;
  EXPECT_EQ(entries, 1);
  std::filesystem::remove_all(dir);
}

TEST(AtomicFile, MissingDirectoryIsAnError) {
  auto r = write_file_atomically("/nonexistent-kovra-dir/x", "y");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("failed to create"), std::string::npos);
}

}  // namespace
}  // namespace kovra
