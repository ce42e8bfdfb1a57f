/*
 * Checks the ledger's files by running LedgerStore on a new temporary directory for each test.
 * Logs are written either through the store or as hand-made bytes, then loaded, and the resulting
 * head is compared with that of a LedgerState given the same transactions directly. Files are also
 * compared byte for byte, to show what a load or a failed append leaves behind. Log output is
 * collected in the fixture so that tests can look for warnings.
 */
#include "ledger/state/ledger_store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "core/log.h"
#include "ledger/state/credit_tx_json.h"
#include "ledger/state/ledger_json.h"
#include "ledger/state/test_support.h"

namespace kovra::ledger {
namespace {

namespace fs = std::filesystem;
using testing::pay;
using testing::seed_a;
using testing::seed_b;

// A file that cannot be opened reads as an empty string, so a comparison with expected contents
// fails there rather than here.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces the whole file. The stream closes on return, so the bytes are in place before a load
// that follows.
void write_file(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

class LedgerStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/ledger-store-XXXXXX";
    dir_ = mkdtemp(tmpl);
    log::set_sink([this](std::string_view line) { logs_.emplace_back(line); });
  }
  void TearDown() override {
    // The sink holds a pointer to this fixture and must be removed before the fixture is
    // destroyed.
    log::set_sink({});
    fs::remove_all(dir_);
  }

  // n signed payments from two signers, as lines of a WAL.
  std::vector<ComputeCreditTx> payments(int n) {
    std::vector<ComputeCreditTx> txs;
    for (int i = 0; i < n; ++i) {
      // Even i is signed by seed_a with nonces 1, 3, 5 and odd i by seed_b with 2, 4, 6, so nonces
      // rise for each signer and the list applies in order. For i = 3 this is seed_b paying 4 to
      // "w0" with nonce 4 and request "r3".
      txs.push_back(pay(i % 2 ? seed_b() : seed_a(), "w" + std::to_string(i % 3), 1 + i,
                        static_cast<uint64_t>(i + 1), "r" + std::to_string(i)));
    }
    return txs;
  }
  // The same form append_wal_batch writes, which lets tests compare the log file byte for byte.
  static std::string lines(const std::vector<ComputeCreditTx>& txs) {
    std::string out;
    for (const auto& tx : txs) out += canonical_json(tx) + "\n";
    return out;
  }
  // The reference head, computed without any file. A refused transaction is reported here, so a
  // bad fixture does not pass for a store error.
  static LedgerHead head_of(const std::vector<ComputeCreditTx>& txs) {
    LedgerState s;
    for (const auto& tx : txs) EXPECT_TRUE(s.submit_tx(tx).ok());
    return s.head();
  }
  // The log lines holding every one of `parts`.
  std::vector<std::string> logged_with(std::initializer_list<std::string> parts) const {
    std::vector<std::string> out;
    for (const auto& l : logs_) {
      bool all = true;
      for (const auto& p : parts) all = all && l.find(p) != std::string::npos;
      if (all) out.push_back(l);
    }
    return out;
  }
  bool logged(std::string_view text) const {
    for (const auto& l : logs_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // Directory order is unspecified, so tests index into the result only after checking that it
  // holds one path.
  std::vector<fs::path> corrupt_copies() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (e.path().filename().string().starts_with("ledger.wal.corrupt-")) out.push_back(e.path());
    }
    return out;
  }
  fs::path wal() const { return dir_ / "ledger.wal"; }

  fs::path dir_;
  std::vector<std::string> logs_;
};

TEST_F(LedgerStoreTest, NoFilesGivesFreshLedgerAndMetaOnly) {
  LedgerStore store(dir_);
  auto state = store.load();
  ASSERT_TRUE(state.ok()) << state.error().message();
  EXPECT_EQ(state->height(), 0u);
  // Loading an empty directory writes the meta file alone; the log is created by the first append
  // that has transactions.
  EXPECT_FALSE(fs::exists(wal()));
  EXPECT_FALSE(fs::exists(dir_ / "ledger.snapshot.json"));
  // Comparing the whole file pins the field order, the two-space indent and the missing line feed
  // at the end.
  EXPECT_EQ(read_file(dir_ / "ledger.meta.json"),
            "{\n  \"schema_version\": 1,\n  \"wal_bytes\": 0,\n  \"height\": 0,\n"
            "  \"tx_chain_hash\": \"" + std::string(64, '0') + "\",\n"
            "  \"state_hash\": \"ba9ba5d6257e4eb5443381b63723bb5af4ac82527c5ccd5138f078e7202b2cd6\"\n}");
}

TEST_F(LedgerStoreTest, AppendsReplayAndMetaTracksTheLog) {
  LedgerStore store(dir_);
  LedgerState state = *store.load();
  auto txs = payments(5);
  for (const auto& tx : txs) {
    ASSERT_EQ(*state.submit_tx(tx), SubmitOutcome::kApplied);
    // The head must be taken after the submission, because append_wal writes it to the meta file
    // as it is given.
    ASSERT_TRUE(store.append_wal(tx, state.head()).ok());
  }
  EXPECT_EQ(read_file(wal()), lines(txs));
  std::string meta = read_file(dir_ / "ledger.meta.json");
  // The comma belongs to the pattern: without it, a size of 12 would also match 123.
  EXPECT_NE(meta.find("\"wal_bytes\": " + std::to_string(fs::file_size(wal())) + ","), std::string::npos);
  EXPECT_NE(meta.find("\"height\": 5,"), std::string::npos);

  auto again = LedgerStore(dir_).load();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->head(), state.head());
  EXPECT_EQ(again->head(), head_of(txs));
}

TEST_F(LedgerStoreTest, BatchAppendWritesEveryLineOnce) {
  LedgerStore store(dir_);
  LedgerState state = *store.load();
  auto txs = payments(7);
  for (const auto& tx : txs) ASSERT_TRUE(state.submit_tx(tx).ok());
  // One call for all seven, with the head after the last of them; the file must look as if they
  // had been appended one by one.
  ASSERT_TRUE(store.append_wal_batch(txs, state.head()).ok());
  EXPECT_EQ(read_file(wal()), lines(txs));
  EXPECT_EQ(LedgerStore(dir_).load()->head(), state.head());
}

TEST_F(LedgerStoreTest, SnapshotThenLogRebuildsTheSameState) {
  LedgerStore store(dir_);
  LedgerState state = *store.load();
  auto txs = payments(6);
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(state.submit_tx(txs[i]).ok());
    ASSERT_TRUE(store.append_wal(txs[i], state.head()).ok());
    // The snapshot is taken after four transactions. The load below gets those four from it and
    // the last two from the log, whose first four lines are stale by then.
    if (i == 3) {
      std::string before = read_file(wal());
      ASSERT_TRUE(store.write_snapshot(state).ok());
      EXPECT_EQ(read_file(wal()), before);
    }
  }
  auto loaded = LedgerStore(dir_).load();
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->head(), state.head());
  // Both warnings about a bad snapshot contain this word, so its absence shows that the snapshot
  // was used.
  EXPECT_FALSE(logged("snapshot"));

  // A damaged snapshot is reported and the full log rebuilds the ledger.
  write_file(dir_ / "ledger.snapshot.json", "{\"balances\": {");
  // Possible only because write_snapshot left all six lines in the log.
  auto rebuilt = LedgerStore(dir_).load();
  ASSERT_TRUE(rebuilt.ok());
  EXPECT_EQ(rebuilt->head(), state.head());
  EXPECT_TRUE(logged("ledger snapshot does not parse"));
}

TEST_F(LedgerStoreTest, SnapshotFormAndReader) {
  LedgerState empty;
  // Empty maps and lists stay on one line as {} and [], and the text ends without a line feed.
  EXPECT_EQ(snapshot_to_pretty_json(empty.snapshot()),
            "{\n  \"balances\": {},\n  \"tx_log\": [],\n  \"seen\": [],\n"
            "  \"last_nonce_by_signer\": {},\n  \"tx_chain_hash\": \"" + std::string(64, '0') + "\"\n}");
  LedgerState one;
  ASSERT_TRUE(one.submit_tx(pay(seed_a(), "bob", 2, 1)).ok());
  std::string text = snapshot_to_pretty_json(one.snapshot());
  EXPECT_NE(text.find("\n  \"tx_log\": [\n    {\n      \"tx_id\": \"tx-req-1\",\n"), std::string::npos);
  EXPECT_NE(text.find("\n    \"bob\": 2"), std::string::npos);
  auto back = visit_snapshot_json(text);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(LedgerState(std::move(back).value()).head(), one.head());

  // A repeated key keeps its last value, so "a" ends at -4, and a repeated entry in seen counts
  // once.
  auto dup = visit_snapshot_json(
      R"({"balances":{"a":1,"a":-4},"tx_log":[],"seen":["x","x"],"last_nonce_by_signer":{},"tx_chain_hash":""})");
  ASSERT_TRUE(dup.ok()) << dup.error().message();
  EXPECT_EQ(dup->balances.at("a"), -4);
  EXPECT_EQ(dup->seen.size(), 1u);
  // An absent field is an error and is not filled with an empty default.
  auto missing = visit_snapshot_json(
      R"({"balances":{},"tx_log":[],"last_nonce_by_signer":{},"tx_chain_hash":""})");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().message().starts_with("missing field `seen`"));
}

// A crash can stop a line anywhere. Cutting the log inside its last line must give back every whole transaction, keep the removed bytes,
// and leave a log to which the next append adds a line of its own.
TEST_F(LedgerStoreTest, TornLastLineAnywhere) {
  auto txs = payments(4);
  const std::string full = lines(txs);
  const std::string kept = lines({txs.begin(), txs.end() - 1});
  const LedgerHead three = head_of({txs.begin(), txs.end() - 1});
  const LedgerHead four = head_of(txs);
  // Nonce 99 is above seed_a's last nonce of 3, so this payment applies whether three or four
  // transactions were recovered.
  const ComputeCreditTx next = pay(seed_a(), "late", 1, 99, "late");
  // The first cut leaves no byte of the last line and the final one leaves everything but its line
  // feed. Those two ends need no corrupt copy; each cut between them does.
  for (size_t cut = kept.size(); cut < full.size(); ++cut) {
    // Every byte near the line's two ends, a sample in between (each round
    // costs several fsyncs).
    if (cut - kept.size() > 24 && full.size() - cut > 24 && cut % 11 != 0) continue;
    SCOPED_TRACE(cut);
    // Copies from earlier rounds would upset the count of one below.
    for (const auto& p : corrupt_copies()) fs::remove(p);
    fs::remove(dir_ / "ledger.snapshot.json");
    write_file(wal(), full.substr(0, cut));
    LedgerStore store(dir_);
    auto state = store.load();
    ASSERT_TRUE(state.ok()) << state.error().message();
    bool whole_json = cut == full.size() - 1;  // only the line feed is missing
    if (whole_json) {
      EXPECT_EQ(state->head(), four);
      // The load adds the missing line feed, so the file becomes equal to the full log.
      EXPECT_EQ(read_file(wal()), full);
      EXPECT_TRUE(corrupt_copies().empty());
    } else {
      EXPECT_EQ(state->head(), three);
      EXPECT_EQ(read_file(wal()), kept);
      auto copies = corrupt_copies();
      if (cut == kept.size()) {
        EXPECT_TRUE(copies.empty());
      } else {
        ASSERT_EQ(copies.size(), 1u);
        // The copy holds exactly the torn part of the last line, and with the log it makes up the
        // bytes written above.
        EXPECT_EQ(read_file(copies[0]), full.substr(kept.size(), cut - kept.size()));
      }
    }
    ASSERT_TRUE(state->submit_tx(next).ok());
    ASSERT_TRUE(store.append_wal(next, state->head()).ok());
    EXPECT_EQ(LedgerStore(dir_).load()->head(), state->head());
  }
}

TEST_F(LedgerStoreTest, DamagedLinesInTheMiddleAreSkippedAndKept) {
  auto txs = payments(4);
  // Two damaged lines and a blank one stand between good transactions. The carriage return, the
  // tab and the trailing spaces around the later ones must not stop them from being read.
  std::string text = canonical_json(txs[0]) + "\n" +
                     "{\"tx_id\": broken\n" +
                     "\xff\xfe not utf-8\n" +
                     "   \n" +
                     canonical_json(txs[1]) + "\r\n" +
                     "\t" + canonical_json(txs[2]) + "  \n" +
                     canonical_json(txs[3]) + "\n";
  write_file(wal(), text);
  auto state = LedgerStore(dir_).load();
  ASSERT_TRUE(state.ok()) << state.error().message();
  EXPECT_EQ(state->head(), head_of(txs));
  // Readable lines follow the damage, so it is not a tail and the load leaves the file as it was.
  EXPECT_EQ(read_file(wal()), text);
  EXPECT_TRUE(corrupt_copies().empty());
  // One warning per skipped line, naming the file.
  EXPECT_EQ(logged_with({"skipping unreadable ledger write-ahead log line", "\"path\":\"" + wal().string() + "\""})
                .size(),
            2u);
}

TEST_F(LedgerStoreTest, DamagedTailAfterCrLfAndBlankLinesIsCutAtItsStart) {
  auto txs = payments(2);
  std::string good = canonical_json(txs[0]) + "\r\n\n" + canonical_json(txs[1]) + "\n  \n";
  // Three kinds of damage in a row: bytes that are not UTF-8, valid JSON that lacks fields, and a
  // line broken off. The cut starts at the first, so all three end up in one copy, while the blank
  // line before them stays in the log.
  std::string tail = std::string("\xc3(bad\n") + "{\"tx_id\":\"t\"}\n" + "{\"half";
  write_file(wal(), good + tail);
  auto state = LedgerStore(dir_).load();
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(state->head(), head_of(txs));
  EXPECT_EQ(read_file(wal()), good);
  auto copies = corrupt_copies();
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(read_file(copies[0]), tail);
  EXPECT_TRUE(logged("cut a damaged tail off the ledger write-ahead log"));
  // The meta file is written after the cut, so it gives the shortened length.
  EXPECT_NE(read_file(dir_ / "ledger.meta.json").find("\"wal_bytes\": " + std::to_string(good.size())),
            std::string::npos);
}

TEST_F(LedgerStoreTest, LinesThatFailValidationStayInTheLog) {
  auto txs = payments(3);
  ComputeCreditTx forged = txs[2];
  forged.amount = 1000;  // signature no longer matches
  // The forged line still reads as a transaction and fails only its signature check. The last line
  // repeats nonce 1 of seed_a and is stale.
  std::string text = lines({txs[0], forged, txs[1], txs[0]});
  write_file(wal(), text);
  auto state = LedgerStore(dir_).load();
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(state->head(), head_of({txs[0], txs[1]}));
  // Only lines that do not parse can be cut as a tail; a refused transaction stays where it is.
  EXPECT_EQ(read_file(wal()), text);
  // The refused line is named once; the repeat of an applied one is not a loss.
  auto warned = logged_with({"skipping ledger write-ahead log line the ledger refuses"});
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("\"path\":\"" + wal().string() + "\""), std::string::npos) << warned[0];
  EXPECT_NE(warned[0].find("\"tx_id\":\"" + forged.tx_id + "\""), std::string::npos) << warned[0];
  EXPECT_NE(warned[0].find("signature verification failed"), std::string::npos) << warned[0];
}

// A write that fails part-way (here: the file-size limit) must not leave a
// partial line behind.
TEST_F(LedgerStoreTest, FailedAppendPutsTheLogBack) {
  auto txs = payments(2);
  {
    LedgerStore store(dir_);
    LedgerState state = *store.load();
    ASSERT_TRUE(state.submit_tx(txs[0]).ok());
    ASSERT_TRUE(store.append_wal(txs[0], state.head()).ok());
  }
  const std::string before = read_file(wal());
  // The limit and the ignored signal apply to a whole process, so they are set in a child and the
  // parent can still write freely afterwards.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // By default this signal ends the process. When it is ignored, the write past the limit fails
    // with an error that append_wal can handle.
    signal(SIGXFSZ, SIG_IGN);
    // Room for 40 more bytes is less than one transaction line, so the append stops inside the
    // line and has something to take back.
    struct rlimit lim = {static_cast<rlim_t>(before.size() + 40), static_cast<rlim_t>(before.size() + 40)};
    setrlimit(RLIMIT_FSIZE, &lim);
    LedgerStore store(dir_);
    LedgerState state;
    (void)state.submit_tx(txs[0]);
    (void)state.submit_tx(txs[1]);
    Status s = store.append_wal(txs[1], state.head());
    // _exit skips the fixture's TearDown, which would delete the directory the parent still uses.
    // Exit code 0 means that the append failed as wanted.
    _exit(s.ok() ? 1 : 0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  // Tells a normal exit from a child ended by a signal, whose exit code would mean nothing.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the append should have failed";
  EXPECT_EQ(read_file(wal()), before);
  // With no limit in the parent, the same payment is appended again and must follow the first line
  // directly, with no remains of the failed attempt.
  LedgerStore store(dir_);
  LedgerState state = *store.load();
  ASSERT_TRUE(state.submit_tx(txs[1]).ok());
  ASSERT_TRUE(store.append_wal(txs[1], state.head()).ok());
  EXPECT_EQ(read_file(wal()), lines(txs));
}

TEST_F(LedgerStoreTest, UnreadableLogFailsTheLoad) {
  // A directory can be opened for reading, but reading from it fails, so the error comes from the
  // read loop of the replay and not from the open.
  fs::create_directory(wal());  // exists, but cannot be read as a file
  auto state = LedgerStore(dir_).load();
  EXPECT_FALSE(state.ok());
}

}  // namespace
}  // namespace kovra::ledger
