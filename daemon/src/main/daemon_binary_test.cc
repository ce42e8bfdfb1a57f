// Runs the kovra-daemon binary itself, with a private data folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

extern char** environ;

namespace daemon_binary_test {

// What one run of the program left behind. The status stays -1 unless the process ended by
// exiting.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// A file that cannot be opened reads as an empty string.
std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Gives each test its own temporary root and an environment built from nothing. Files under the
// root last from one run to the next within a test, so a test can start the program several times
// on the same data folder and change env_ in between.
class DaemonBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/kovra-daemon-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    env_["XDG_DATA_HOME"] = root_ + "/data";
    env_["HOME"] = root_ + "/home";
    env_["PATH"] = "/usr/bin:/bin";
    env_["KOVRA_MDNS"] = "off";  // nothing a test starts may multicast beyond the machine
    // The child inherits nothing from the test's environment, so sanitizer settings have to be
    // passed on by hand.
    if (const char* asan = getenv("ASAN_OPTIONS")) env_["ASAN_OPTIONS"] = asan;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  Outcome run(std::vector<std::string> args) {
    args.insert(args.begin(), KOVRA_DAEMON_BINARY);
    std::vector<char*> argv;
    // argv points into the strings of args, so args must not change from here until the process is
    // started.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_strings;
    for (auto& [k, v] : env_) env_strings.push_back(k + "=" + v);
    // All the strings are built before the first pointer is taken, because a growing vector moves
    // its strings and would leave earlier pointers dangling.
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string out_path = root_ + "/stdout", err_path = root_ + "/stderr";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Output goes to files rather than pipes, so the child cannot block on a full pipe while the
    // parent only waits. Truncating removes what the previous run wrote.
    posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Relative paths such as "b.json" in the tests therefore land under the root. The change of
    // directory happens before the program is executed, so KOVRA_DAEMON_BINARY has to be an
    // absolute path.
    posix_spawn_file_actions_addchdir_np(&fa, root_.c_str());
    pid_t pid;
    Outcome r;
    EXPECT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    int ws = 0;
    waitpid(pid, &ws, 0);
    // A process killed by a signal has no exit status; -1 equals none of the statuses the tests
    // expect.
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    r.out = slurp(out_path);
    r.err = slurp(err_path);
    return r;
  }

  std::string root_;
  std::map<std::string, std::string> env_;
};

TEST_F(DaemonBinary, HelpVersionAndUsageErrors) {
  Outcome help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(help.out.rfind("Kovra P2P Daemon\n", 0), 0u);

  Outcome version = run({"-V"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "kovra-daemon 0.5.0\n");

  Outcome bad = run({"--control-port", "65536"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err.rfind("error: invalid value '65536' for '--control-port <CONTROL_PORT>': 65536 is not in 0..=65535\n", 0), 0u)
      << bad.err;
  EXPECT_FALSE(std::filesystem::exists(root_ + "/data/kovra"));  // nothing before parsing
}

// The parser accepts a period of 0, so the refusal comes from the node's start and gives status 1,
// not the 2 of a usage error. The PORT message standing first shows that the override is applied
// before the period is checked.
TEST_F(DaemonBinary, NodeStepsRunThenRefuseAZeroReconnectPeriod) {
  env_["PORT"] = "70000";
  Outcome r = run({"--reconnect-seconds", "0"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");  // refused before logging starts
  EXPECT_EQ(r.err,
            "Ignoring invalid PORT environment variable (70000): number too large to fit in target type\n"
            "Error: reconnect_seconds must be at least 1\n");
  struct stat st;
  // The data folder exists, open to its owner only, but holds no identity: the refusal falls
  // between those two steps.
  ASSERT_EQ(stat((root_ + "/data/kovra").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(std::filesystem::exists(root_ + "/data/kovra/identity.json"));
}

TEST_F(DaemonBinary, BrokenConfigurationFileIsNamedOnce) {
  std::filesystem::create_directories(root_ + "/cfg");
  std::ofstream(root_ + "/cfg/node.yaml") << "node_role: [unclosed\n";
  env_["KOVRA_NODE_CONFIG"] = root_ + "/cfg/node.yaml";
  // The zero period makes the node stop by itself, so the test does not have to end a running one.
  Outcome r = run({"--reconnect-seconds", "0"});
  EXPECT_EQ(r.status, 1);
  // Only the first line is looked at, and of it only the beginning and the end, because the reason
  // in between is the YAML reader's own wording.
  std::string first = r.err.substr(0, r.err.find('\n'));
  EXPECT_EQ(first.rfind("Ignoring node configuration file " + root_ + "/cfg/node.yaml: ", 0), 0u) << r.err;
  EXPECT_NE(first.find("; using the defaults"), std::string::npos);
}

TEST_F(DaemonBinary, DataDirectoryFailureIsAnError) {
  // A plain file stands where the parent folder should be, so creating data/kovra fails with "Not
  // a directory". That failure also ends a run which would otherwise start a node.
  std::ofstream(root_ + "/data") << "not a directory";
  Outcome r = run({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: failed to create data directory " + root_ + "/data/kovra\n\nCaused by:\n    Not a directory (os error 20)\n");
}

TEST_F(DaemonBinary, WalletShowCreatesTheIdentityOnceAndIgnoresPort) {
  // The invalid value would be reported if it were read. Standard error holds only the line about
  // the new identity, so wallet commands do not apply PORT.
  env_["PORT"] = "not a port";
  Outcome first = run({"wallet", "show"});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.err, "created a new node identity at " + root_ + "/data/kovra/identity.json\n");
  // The label and the line feed are counted from the literal, and the address itself adds 64
  // characters.
  ASSERT_EQ(first.out.size(), std::string("wallet_address=\n").size() + 64) << first.out;
  EXPECT_EQ(first.out.rfind("wallet_address=", 0), 0u);
  std::string identity = root_ + "/data/kovra/identity.json";
  struct stat st;
  ASSERT_EQ(stat(identity.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // An exact size catches any change in how the identity file is laid out.
  EXPECT_EQ(st.st_size, 90);
  // The second run finds the identity, so it prints the same address and says nothing about
  // creating one.
  Outcome second = run({"wallet", "show"});
  EXPECT_EQ(second.out, first.out);
  EXPECT_EQ(second.err, "");
}

TEST_F(DaemonBinary, WalletPasswordLookup) {
  Outcome missing = run({"wallet", "export", "--out", "b.json"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "Error: missing wallet password env var KOVRA_WALLET_PASSWORD; set it before running wallet command\n");
  EXPECT_FALSE(std::filesystem::exists(root_ + "/b.json"));
  // The password is looked up before the identity is touched, so a failed export does not create
  // one as a side effect.
  EXPECT_FALSE(std::filesystem::exists(root_ + "/data/kovra/identity.json"));

  // b.json does not exist, yet the complaint is about the password: that check comes before the
  // backup is opened.
  Outcome other = run({"wallet", "verify-backup", "--in", "b.json", "--password-env", "MY_PW"});
  EXPECT_EQ(other.err, "Error: missing wallet password env var MY_PW; set it before running wallet command\n");

  // A variable that is set but empty gets its own message, different from the one for a missing
  // variable.
  env_["KOVRA_WALLET_PASSWORD"] = "";
  Outcome empty = run({"wallet", "import", "--in", "b.json"});
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(empty.err, "Error: wallet password cannot be empty\n");
}

TEST_F(DaemonBinary, WalletExportVerifyImportEndToEnd) {
  // "wallet_address=" is 15 characters long, so this takes the 64 of the address and drops the
  // line feed.
  std::string address = run({"wallet", "show"}).out.substr(15, 64);
  env_["KOVRA_WALLET_PASSWORD"] = " ";  // a single space is a password
  // The backups folder does not exist yet; export creates it. The path is printed as it was given,
  // still relative.
  Outcome exported = run({"wallet", "export", "--out", "backups/w.json"});  // default costs
  EXPECT_EQ(exported.status, 0) << exported.err;
  EXPECT_EQ(exported.out, "exported_wallet=" + address + "\nbackup_file=backups/w.json\n");

  // Verification needs no identity file and makes none.
  env_["XDG_DATA_HOME"] = root_ + "/elsewhere";
  Outcome verified = run({"wallet", "verify-backup", "--in", "backups/w.json"});
  EXPECT_EQ(verified.status, 0) << verified.err;
  EXPECT_EQ(verified.out, "verified_wallet=" + address + "\nbackup_file=backups/w.json\n");
  EXPECT_FALSE(std::filesystem::exists(root_ + "/elsewhere/kovra/identity.json"));

  std::string identity = root_ + "/elsewhere/kovra/identity.json";
  // The data folder still points to elsewhere, which has no identity, so this import needs no
  // --force. The `wallet show` that follows proves the original address came back.
  Outcome imported = run({"wallet", "import", "--in", root_ + "/backups/w.json"});
  EXPECT_EQ(imported.status, 0) << imported.err;
  EXPECT_EQ(imported.out, "imported_wallet=" + address + "\nidentity_file=" + identity + "\n");
  EXPECT_EQ(run({"wallet", "show"}).out, "wallet_address=" + address + "\n");

  Outcome again = run({"wallet", "import", "--in", "backups/w.json"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, "Error: identity file already exists at " + identity + " (use --force to overwrite)\n");

  env_["KOVRA_WALLET_PASSWORD"] = "wrong";
  // --force permits overwriting but does not replace the password: the backup must still decrypt.
  Outcome wrong = run({"wallet", "import", "--in", "backups/w.json", "--force"});
  EXPECT_EQ(wrong.status, 1);
  EXPECT_EQ(wrong.err, "Error: wallet backup decryption failed (wrong password or corrupted file)\n");

  env_["KOVRA_WALLET_PASSWORD"] = " ";
  Outcome forced = run({"wallet", "import", "--in", "backups/w.json", "--force"});
  EXPECT_EQ(forced.status, 0) << forced.err;
  EXPECT_EQ(forced.out, "imported_wallet=" + address + "\nidentity_file=" + identity + "\n");

  // The identity file, spelt another way, is no place for its backup.
  Outcome over = run({"wallet", "export", "--out", "elsewhere/kovra/../kovra/identity.json"});
  EXPECT_EQ(over.status, 1);
  EXPECT_EQ(over.out, "");
  EXPECT_EQ(over.err, "Error: refusing to write the wallet backup over the identity file " + identity + "\n");
  // The address is still readable after the refusal, so the identity file was not overwritten.
  EXPECT_EQ(run({"wallet", "show"}).out, "wallet_address=" + address + "\n");
}

// Holds the lock of a data directory as a running node does (flock on
// its lock file) until destroyed.
class HeldLock {
 public:
  explicit HeldLock(const std::string& dir) {
    std::filesystem::create_directories(dir);
    // Close-on-exec keeps the descriptor out of the programs the test starts. An inherited copy
    // would share this lock and could keep it held after the destructor has run.
    fd_ = open((dir + "/kovra.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(flock(fd_, LOCK_EX | LOCK_NB), 0);
  }
  // Closing the only descriptor of this open file releases the lock.
  ~HeldLock() { close(fd_); }
  // A copy would close the same descriptor a second time and release the lock too early.
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;

 private:
  int fd_ = -1;
};

// Whether another process could lock the directory now.
bool lockable(const std::string& dir) {
  int fd = open((dir + "/kovra.lock").c_str(), O_RDWR | O_CLOEXEC);
  // Without a lock file there is nothing that anyone could be holding.
  if (fd < 0) return true;
  // flock locks belong to one opening of the file, so this attempt conflicts with a HeldLock even
  // in the same process. It also notices a replaced lock file: the new file would carry no lock,
  // and the attempt would succeed.
  const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
  // Closing also gives back the lock that the attempt may have taken, so the check leaves nothing
  // held.
  close(fd);
  return free;
}

// What only reads the identity runs beside the node that holds the
// directory; what writes it (import, and show when it must make the
// identity) still meets the lock, and changes nothing.
TEST_F(DaemonBinary, WalletReadsBesideARunningNodeAndWritesOnlyUnderTheLock) {
  const std::string dir = root_ + "/data/kovra";
  const std::string address = run({"wallet", "show"}).out.substr(15, 64);
  ASSERT_EQ(address.size(), 64u);
  const std::string identity_text = slurp(dir + "/identity.json");
  env_["KOVRA_WALLET_PASSWORD"] = "pw";
  // 64 KiB instead of the default 65536 keeps the key derivation cheap, since its strength is not
  // under test here.
  const std::string cheap = "--kdf-memory-kib=64";
  const std::string in_use = "Error: data directory " + dir +
                             " is in use by another kovra-daemon process\n\nCaused by:\n    Resource temporarily "
                             "unavailable (os error 11)\n";
  {
    HeldLock node(dir);
    struct Case {
      std::vector<std::string> args;
      int status;
      std::string out;
      std::string err;
    };
    // The order of the rows matters: the first export writes w.json, which the verify and import
    // rows read, as does the import after this block. The refused export spells the lock file's
    // path with "..", so comparing the paths as plain text would miss it.
    const Case cases[] = {
        {{"wallet", "show"}, 0, "wallet_address=" + address + "\n", ""},
        {{"wallet", "export", "--out", "w.json", cheap}, 0, "exported_wallet=" + address + "\nbackup_file=w.json\n", ""},
        {{"wallet", "verify-backup", "--in", "w.json"}, 0, "verified_wallet=" + address + "\nbackup_file=w.json\n", ""},
        {{"wallet", "export", "--out", "data/kovra/../kovra/kovra.lock", cheap}, 1, "",
         "Error: refusing to write the wallet backup over the lock file " + dir + "/kovra.lock\n"},
        {{"wallet", "import", "--in", "w.json", "--force"}, 1, "", in_use},
    };
    for (const Case& c : cases) {
      Outcome got = run(c.args);
      EXPECT_EQ(got.status, c.status) << c.args[1] << " " << got.err;
      EXPECT_EQ(got.out, c.out) << c.args[1];
      EXPECT_EQ(got.err, c.err) << c.args[1];
    }
    EXPECT_FALSE(lockable(dir)) << "the lock file the node holds is still the one in the directory";
    // The refused import ran with --force, so unchanged bytes show that it stopped at the lock
    // before writing.
    EXPECT_EQ(slurp(dir + "/identity.json"), identity_text);

    // No identity yet: show must make one, which waits for the lock.
    const std::string fresh = root_ + "/fresh/kovra";
    HeldLock fresh_node(fresh);
    env_["XDG_DATA_HOME"] = root_ + "/fresh";
    Outcome refused = run({"wallet", "show"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "Error: data directory " + fresh +
                               " is in use by another kovra-daemon process\n\nCaused by:\n    Resource temporarily "
                               "unavailable (os error 11)\n");
    EXPECT_FALSE(std::filesystem::exists(fresh + "/identity.json"));
    // The last import must go to the first data folder again, not to the fresh one.
    env_["XDG_DATA_HOME"] = root_ + "/data";
  }
  // Both locks ended with the block above. The same command that was refused there now succeeds,
  // so the lock alone had stopped it.
  Outcome imported = run({"wallet", "import", "--in", "w.json", "--force"});
  EXPECT_EQ(imported.status, 0) << imported.err;
  EXPECT_EQ(imported.out, "imported_wallet=" + address + "\nidentity_file=" + dir + "/identity.json\n");
}

}  // namespace daemon_binary_test
