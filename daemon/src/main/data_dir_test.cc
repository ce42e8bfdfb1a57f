/*
 * Checks the path choice against a table of made-up environments, then creates real directories
 * below a fresh temporary folder, covering a new directory, a repeated call and a failure.
 */
#include "main/data_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "core/env_lookup.h"

namespace kovra::daemon {
namespace data_dir_test {

TEST(DataDir, FollowsTheLocalDataFolder) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{{"XDG_DATA_HOME", "/x/data"}, {"HOME", "/home/u"}}, "/x/data/kovra"},
      {{{"XDG_DATA_HOME", "relative"}, {"HOME", "/home/u"}}, "/home/u/.local/share/kovra"},
      {{{"XDG_DATA_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.local/share/kovra"},
      {{{"HOME", "/home/u"}}, "/home/u/.local/share/kovra"},
      {{{"HOME", ""}}, "./kovra"},
      {{}, "./kovra"},
  };
  for (const Case& c : cases) EXPECT_EQ(data_dir(env_table(c.env)).string(), c.expected);
}

TEST(DataDir, IsCreatedForTheOwnerOnly) {
  // A writable array, since mkdtemp replaces the X characters in place.
  char tmpl[] = "/tmp/kovra-data-dir-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::filesystem::path dir = std::filesystem::path(tmpl) / "a" / "kovra";
  ASSERT_TRUE(create_data_dir(dir).ok());
  struct stat st;
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  // The mask drops the file type bits. Mode 0700 has no group or other bits, so a usual umask such
  // as 022 leaves it unchanged.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(create_data_dir(dir).ok());  // exists already: fine

  std::filesystem::path blocked = std::filesystem::path(tmpl) / "file";
  // A regular file as the parent makes creation fail even for root, which a permission-based setup
  // would not.
  FILE* f = fopen(blocked.c_str(), "w");
  fclose(f);
  Status s = create_data_dir(blocked / "kovra");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "failed to create data directory " + (blocked / "kovra").string());
  ASSERT_EQ(s.error().causes().size(), 1u);
  EXPECT_EQ(s.error().causes()[0], "Not a directory (os error 20)");
  std::filesystem::remove_all(tmpl);
}

}  // namespace data_dir_test
}  // namespace kovra::daemon
