/*
 * Exercises the atomic write and the stale file sweep on real directories under the system's
 * temporary path. Each directory name carries the pid, which keeps parallel test processes apart.
 * The sweep test sets modification times by hand, so it need not wait for files to age.
 */
#include "core/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>

namespace kovra {
namespace atomic_file_test {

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
  // The first call creates the file, the second has to replace an existing one.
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
  // The parent directory is absent, so the write stops at opening the temporary file, as the
  // message shows.
  auto r = write_file_atomically("/nonexistent-kovra-dir/x", "y");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("failed to create"), std::string::npos);
}

// Leftovers of interrupted writes go; anything else, and a temporary file
// written after the start, stays.
TEST(AtomicFile, StaleTemporaryFilesAreRemoved) {
  namespace fs = std::filesystem;
  auto dir = fs::temp_directory_path() / ("kovra-atomic-stale-" + std::to_string(::getpid()));
  // A directory left by an earlier run with the same pid would upset the entry count.
  fs::remove_all(dir);
  fs::create_directories(dir);
  const auto started = fs::file_time_type::clock::now();
  const auto before = started - std::chrono::hours(1);
  auto make = [&](const std::string& name, std::optional<fs::file_time_type> when = std::nullopt) {
    // The unnamed stream closes at the end of this statement, so its flush cannot overwrite the
    // time set next.
    std::ofstream(dir / name) << std::string(1000, 'x');
    if (when) fs::last_write_time(dir / name, *when);
    return dir / name;
  };
  // Listed in sorted order, since the result is sorted before the comparison; directory iteration
  // promises no order.
  const fs::path stale[] = {make(".identity.json.tmp-4242-0", before),
                            make(".ledger.snapshot.json.tmp-7-123", before)};
  make("identity.json", before);
  make(".identity.json.tmp-abc-0", before);   // not our pattern
  make(".identity.json.tmp-1-", before);      // not our pattern
  make("known_peers.json.tmp-1-2", before);   // no leading dot
  make(".topology.json.tmp-1-2", started + std::chrono::hours(1));  // not older than the start
  fs::create_directory(dir / ".d.tmp-1-2");
  // The target is a regular file dated an hour back, and both the type and time queries follow
  // links, so only the symlink check keeps this entry.
  fs::create_symlink(dir / "identity.json", dir / ".l.tmp-1-2");

  std::vector<fs::path> removed = remove_stale_temp_files(dir, started);
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, std::vector<fs::path>(std::begin(stale), std::end(stale)));
  int entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir)) ++entries;
  // Nine entries were made and two removed: five files, the directory and the link remain.
  EXPECT_EQ(entries, 7);
  for (const auto& p : stale) EXPECT_FALSE(fs::exists(p));
  // A directory that cannot be opened yields an empty list, not an exception.
  EXPECT_TRUE(remove_stale_temp_files(dir / "missing", started).empty());
  fs::remove_all(dir);
}

}  // namespace atomic_file_test
}  // namespace kovra
