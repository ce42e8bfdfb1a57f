/*
 * Checks the identity file against real files in a test directory: its exact bytes, the forms that
 * load, the error texts, and when a new key may be made. One known seed and its wallet address
 * serve as the reference, so a successful load is proved by the address and not just by the lack
 * of an error. Several tests read the file again afterwards to show that loading, or failing to
 * load, left it alone. File modes and links are set up by direct system calls, because the rules
 * under test depend on them.
 */
#include "node/identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "node/test_dir.h"

namespace kovra::node {
namespace identity_test {

// The seed as it stands in the file, and below it the address that wallet_address_from_key must
// give for it.
constexpr std::string_view kSeedHex = "7e0830617c4a7de83925dfb2694556b12936c477a0e1feb2e148ec9da60fee7d";
constexpr std::string_view kAddress = "1ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e";

// Spells out the expected layout by hand instead of calling to_pretty_json, so that a change in
// the JSON writer makes the tests fail.
std::string file_of(std::string_view hex) { return "{\n  \"secret_key_hex\": \"" + std::string(hex) + "\"\n}"; }

std::string upper_cased(std::string s) {
  // toupper is undefined for negative values, hence the cast to unsigned char first.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

using Identity = TempDirTest;

TEST_F(Identity, FileFormIsExactly90Bytes) {
  std::string text = PersistedIdentity{std::string(kSeedHex)}.to_pretty_json();
  EXPECT_EQ(text, file_of(kSeedHex));
  // The sum is 2 for the brace and line feed, 2 for the indent, 16 for the quoted name, 2 for the
  // colon and space, 66 for the quoted 64 digits, and 2 for the line feed and closing brace.
  EXPECT_EQ(text.size(), 90u);
}

TEST_F(Identity, LoadsEveryAcceptedForm) {
  // In order: the form that is written, upper-case digits, unknown keys around the known one, the
  // one-element array, and trailing white space.
  const std::string cases[] = {
      file_of(kSeedHex),
      file_of(upper_cased(std::string(kSeedHex))),
      "{\"note\": [1, {\"x\": null}], \"secret_key_hex\": \"" + std::string(kSeedHex) + "\", \"more\": 2}",
      "[\"" + std::string(kSeedHex) + "\"]",
      file_of(kSeedHex) + "\n\t ",
  };
  for (const std::string& text : cases) {
    std::filesystem::path p = write("identity.json", text);
    Result<NodeSigningKey> key = load_identity(p);
    ASSERT_TRUE(key.ok()) << text << ": " << key.error().message();
    EXPECT_EQ(wallet_address_from_key(*key), kAddress);
    EXPECT_EQ(read(p), text);  // never rewritten by loading
  }
}

TEST_F(Identity, RefusesBadFilesWithTheirTexts) {
  struct Case {
    std::string text;
    std::string message;
  };
  // The length rows fall on both sides of 64 digits: 63 is odd and fails in the hex decoder, while
  // 62 and 66 decode to 31 and 33 bytes and fail the length check. The last two rows never get as
  // far as the decoder.
  const std::vector<Case> cases = {
      {file_of(std::string(kSeedHex.substr(0, 63))), "Odd number of digits"},
      {file_of(std::string(kSeedHex.substr(0, 62))), "invalid persisted ed25519 secret length"},
      {file_of(std::string(kSeedHex) + "00"), "invalid persisted ed25519 secret length"},
      {file_of("g" + std::string(kSeedHex.substr(1))), "Invalid character 'g' at position 0"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{}", "missing field `secret_key_hex` at line 1 column 2"},
  };
  for (const Case& c : cases) {
    std::filesystem::path p = write("identity.json", c.text);
    Result<NodeSigningKey> key = load_identity(p);
    ASSERT_FALSE(key.ok()) << c.text;
    // These messages carry no path: parse and decode errors are passed on as they are, unlike read
    // errors.
    EXPECT_EQ(key.error().message(), c.message) << c.text;
    // load_or_create never replaces an existing file, whatever is in it.
    Result<NodeSigningKey> again = load_or_create_identity(p);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message(), c.message);
    EXPECT_EQ(read(p), c.text);
  }
  // A repeated key is refused even when both values are equal. They are also too short, but the
  // parser stops before any length is checked.
  std::filesystem::path twice = write("twice.json", "{\"secret_key_hex\": \"00\", \"secret_key_hex\": \"00\"}");
  Result<NodeSigningKey> dup = load_identity(twice);
  ASSERT_FALSE(dup.ok());
  EXPECT_NE(dup.error().message().find("duplicate field `secret_key_hex`"), std::string::npos) << dup.error().message();
  // The byte 0xff cannot occur in UTF-8, so this fails in read_utf8_file, before the JSON reader
  // sees it.
  std::filesystem::path bad_utf8 = write("bin.json", "{\"secret_key_hex\": \"\xff\"}");
  Result<NodeSigningKey> bin = load_identity(bad_utf8);
  ASSERT_FALSE(bin.ok());
  // Here the message names the file and the encoding error is its cause. The size is asserted
  // first because the next line indexes the list.
  ASSERT_EQ(bin.error().causes().size(), 1u);
  EXPECT_EQ(bin.error().causes()[0], "stream did not contain valid UTF-8");
}

TEST_F(Identity, CreatesOnceThenLoadsTheSameKey) {
  // Neither nested nor dir exists yet, so saving has to make both.
  std::filesystem::path p = dir_ / "nested" / "dir" / "identity.json";
  bool created = false;
  Result<NodeSigningKey> first = load_or_create_identity(p, &created);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_TRUE(created);
  std::string text = read(p);
  EXPECT_EQ(text.size(), 90u);
  EXPECT_EQ(text.back(), '}');
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Result<NodeSigningKey> second = load_or_create_identity(p, &created);
  ASSERT_TRUE(second.ok());
  // created was true after the first call, so this also shows that the function resets it.
  EXPECT_FALSE(created);
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(read(p), text);
}

TEST_F(Identity, BareFileNameIsWrittenInTheWorkingDirectory) {
  std::filesystem::path old = std::filesystem::current_path();
  // A bare name has an empty parent path, for which create_dir_all succeeds without doing
  // anything.
  std::filesystem::current_path(dir_);
  Result<NodeSigningKey> key = load_or_create_identity("identity.json");
  // The working directory belongs to the whole process, so it is put back before an assertion can
  // leave the test.
  std::filesystem::current_path(old);
  ASSERT_TRUE(key.ok()) << key.error().message();
  EXPECT_TRUE(std::filesystem::exists(dir_ / "identity.json"));
}

TEST_F(Identity, UnreadableLocationIsAnErrorNotANewKey) {
  // A path through a regular file cannot be looked at (ENOTDIR): that is
  // no reason to make a new key.
  std::filesystem::path blocker = write("blocker", "x");
  Result<NodeSigningKey> key = load_or_create_identity(blocker / "identity.json");
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().message(), "failed to read identity file " + (blocker / "identity.json").string());
  EXPECT_EQ(key.error().causes(), std::vector<std::string>{"Not a directory (os error 20)"});
  // Root is not held back by permission bits, so the denied case can only be seen as another user.
  if (geteuid() != 0) {
    std::filesystem::path locked = dir_ / "locked";
    std::filesystem::create_directory(locked);
    write("locked/identity.json", file_of(kSeedHex));
    // Without search permission on the directory, lstat on the file inside fails with EACCES,
    // which must not be taken for an absent file.
    chmod(locked.c_str(), 0);
    Result<NodeSigningKey> denied = load_or_create_identity(locked / "identity.json");
    // Restored before the assertion, which may return early, and so that the file can be read
    // again below.
    chmod(locked.c_str(), 0700);
    ASSERT_FALSE(denied.ok());
    EXPECT_EQ(denied.error().causes(), std::vector<std::string>{"Permission denied (os error 13)"});
    EXPECT_EQ(read(locked / "identity.json"), file_of(kSeedHex));
  }
}

// Whatever stands at the path is the node's identity or an error; only a
// path with nothing at all there gets a new key. A link whose volume is
// not mounted must not be replaced by a fresh file.
TEST_F(Identity, OnlyAReadableRegularFileOrALinkToOneIsLoaded) {
  std::filesystem::path real = write("real.json", file_of(kSeedHex));
  std::filesystem::create_directory(dir_ / "a_dir");
  struct Case {
    const char* what;
    // Run inside the loop, so a link or pipe comes into being just before its own row is tried.
    std::function<std::filesystem::path()> make;
    std::string error;  // empty: loads kSeedHex
    std::vector<std::string> causes;
  };
  const std::vector<Case> cases = {
      {"link to a readable file",
       [&] {
         std::filesystem::create_symlink(real, dir_ / "linked.json");
         return dir_ / "linked.json";
       },
       "", {}},
      {"dangling link (unmounted volume)",
       [&] {
         // mnt is never made, so the link itself exists while its target does not: lstat succeeds
         // and stat gives ENOENT.
         std::filesystem::create_symlink(dir_ / "mnt" / "identity.json", dir_ / "dangling.json");
         return dir_ / "dangling.json";
       },
       "identity file " + (dir_ / "dangling.json").string() + " is a link whose target cannot be read",
       {"No such file or directory (os error 2)"}},
      {"a directory", [&] { return dir_ / "a_dir"; },
       "identity file " + (dir_ / "a_dir").string() + " is not a regular file", {}},
      {"link to a directory",
       [&] {
         std::filesystem::create_directory_symlink(dir_ / "a_dir", dir_ / "dir_link");
         return dir_ / "dir_link";
       },
       "identity file " + (dir_ / "dir_link").string() + " is not a regular file", {}},
      {"a named pipe",
       [&] {
         // No writer ever opens this pipe, so the test would hang if the file were opened before
         // its type was checked.
         mkfifo((dir_ / "fifo").c_str(), 0600);
         return dir_ / "fifo";
       },
       "identity file " + (dir_ / "fifo").string() + " is not a regular file", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::path p = c.make();
    // Starts as true so that the check below proves the function cleared it, on errors as well.
    bool created = true;
    Result<NodeSigningKey> key = load_or_create_identity(p, &created);
    EXPECT_FALSE(created);
    if (c.error.empty()) {
      ASSERT_TRUE(key.ok()) << key.error().message();
      EXPECT_EQ(wallet_address_from_key(*key), kAddress);
      continue;
    }
    ASSERT_FALSE(key.ok());
    EXPECT_EQ(key.error().message(), c.error);
    EXPECT_EQ(key.error().causes(), c.causes);
  }
  // Nothing was written: the dangling link is still a link, to nowhere.
  EXPECT_TRUE(std::filesystem::is_symlink(dir_ / "dangling.json"));
  // The missing directory behind the link was not made either.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "mnt"));
}

TEST_F(Identity, SaveReplacesAtomicallyWithOwnerOnlyMode) {
  std::filesystem::path p = write("identity.json", "old");
  // The old file starts out readable by others, so the 0600 found below shows that its mode was
  // not carried over to the new one.
  chmod(p.c_str(), 0644);
  NodeSigningKey key = generate_signing_key();
  ASSERT_TRUE(save_identity(key, p).ok());
  EXPECT_EQ(load_identity(p).value(), key);
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  size_t entries = 0;
  // The bool counts as 0 or 1, so this adds up the regular files.
  for (const auto& e : std::filesystem::directory_iterator(dir_)) entries += e.is_regular_file();
  EXPECT_EQ(entries, 1u);  // no temporary file left behind
}

}  // namespace identity_test
}  // namespace kovra::node
