/*
 * Runs a kill-and-recover loop on a ledger directory: a forked child appends signed transactions,
 * the parent kills it and then examines what a reload gives. The child applies a transaction in
 * memory, appends it to the WAL and only then sends its id down a pipe, so every id the parent
 * reads stands for an append that had already succeeded. The parent gathers ids until the
 * directory is next wiped and looks all of them up after each kill. A failed step, a child that
 * ends by itself or a mismatch turns into an Error.
 */
#include "ledger/testing/crash_drill.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>
#include <unordered_set>

#include "core/ed25519.h"
#include "ledger/state/ledger_store.h"

namespace kovra::ledger::testing {
namespace {

namespace fs = std::filesystem;

// The writer: never returns.
[[noreturn]] void writer(const fs::path& dir, int report_fd, std::uint64_t round,
                         const ed25519::Seed& seed) {
  LedgerStore store(dir);
  auto loaded = store.load();
  // Each failing step has its own exit code, 3 to 8. The parent prints the raw wait status, where
  // code 5 shows as 1280 (5 * 256).
  if (!loaded.ok()) _exit(3);
  LedgerState state = std::move(loaded).value();
  const std::string wallet = wallet_address(ed25519::public_key_from_seed(seed));
  // The directory and key outlive a round, so numbering resumes from the loaded state.
  std::uint64_t nonce = state.next_credit_nonce(wallet);
  for (std::uint64_t i = 0; i < 100000; ++i) {
    // The round number keeps these ids apart from those of earlier rounds in the same directory,
    // as in "r3-17".
    auto tx = ComputeCreditTx::new_signed(seed, wallet, "w" + std::to_string(i % 5), 1,
                                          "r" + std::to_string(round) + "-" + std::to_string(i),
                                          "s", nonce++, i);
    if (!tx.ok()) _exit(4);
    auto outcome = state.submit_tx(*tx);
    if (!outcome.ok() || *outcome != SubmitOutcome::kApplied) _exit(5);
    if (!store.append_wal(*tx, state.head()).ok()) _exit(6);
    std::string line = tx->tx_id + "\n";
    if (::write(report_fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(7);
    // Snapshots follow i = 3, 10, 17 and so on, so a kill can also land inside a snapshot write.
    if (i % 7 == 3 && !store.write_snapshot(state).ok()) _exit(8);
  }
  // _exit skips the atexit handlers and stdio buffers inherited from the parent.
  _exit(0);
}

// Reads reports until `want` lines arrived or the writer died.
void read_reports(int fd, std::string& buffer, std::uint64_t want) {
  char chunk[4096];
  while (static_cast<std::uint64_t>(std::count(buffer.begin(), buffer.end(), '\n')) < want) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return;
    buffer.append(chunk, static_cast<size_t>(n));
  }
}

// Only the WAL is copied to a sibling directory, so no snapshot can influence the head this
// returns.
Result<LedgerHead> replay_wal_alone(const fs::path& dir) {
  fs::path fresh = dir.string() + ".replay";
  fs::remove_all(fresh);
  fs::create_directories(fresh);
  std::error_code ec;
  fs::copy_file(dir / "ledger.wal", fresh / "ledger.wal", ec);
  auto state = LedgerStore(fresh).load();
  fs::remove_all(fresh);
  if (!state.ok()) return state.error();
  return state->head();
}

}  // namespace

// Wipes `dir`, so it must hold nothing worth keeping; `rounds_per_dir` must not be zero, being a
// divisor. `seed` fixes the random draws but not the signing key or the scheduling, so kill points
// vary between runs.
Result<CrashDrillReport> run_crash_drill(const fs::path& dir, std::uint64_t rounds,
                                         std::uint64_t rounds_per_dir, std::uint64_t seed,
                                         double max_seconds) {
  const auto start = std::chrono::steady_clock::now();
  std::mt19937_64 rng(seed);
  ed25519::Seed key = ed25519::random_seed();
  CrashDrillReport report;
  std::unordered_set<std::string> reported;
  for (std::uint64_t round = 0; round < rounds; ++round) {
    // Checked between rounds only; a round under way is finished first.
    if (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() > max_seconds) {
      break;
    }
    if (round % rounds_per_dir == 0) {
      fs::remove_all(dir);
      fs::create_directories(dir);
      reported.clear();
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return Error("pipe failed");
    pid_t child = ::fork();
    if (child < 0) return Error("fork failed");
    if (child == 0) {
      ::close(fds[0]);
      writer(dir, fds[1], round, key);
    }
    ::close(fds[1]);
    std::string buffer;
    // Waits for 0 to 5 reports; with 0 the kill may come before the child has even loaded the
    // ledger.
    read_reports(fds[0], buffer, rng() % 6);
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 4000));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Ids written before the kill are still in the pipe. This reads to end of file, which comes
    // because the parent closed its own write end and the child is gone.
    read_reports(fds[0], buffer, UINT64_MAX);
    ::close(fds[0]);
    if (!(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)) {
      return Error("writer ended on its own in round " + std::to_string(round) + " (status " +
                   std::to_string(status) + ")");
    }
    // Only ids closed by a newline count; a cut-off tail is ignored.
    for (size_t pos = 0, nl; (nl = buffer.find('\n', pos)) != std::string::npos; pos = nl + 1) {
      reported.insert(buffer.substr(pos, nl - pos));
      ++report.reported;
    }

    auto state = LedgerStore(dir).load();
    if (!state.ok()) return Error("load failed after round " + std::to_string(round) + ": " +
                                  state.error().message());
    // Covers earlier rounds too, so a later recovery that drops an old transaction is caught.
    for (const std::string& id : reported) {
      if (!state->seen().contains(id)) {
        return Error("round " + std::to_string(round) + " lost reported transaction " + id);
      }
    }
    auto fresh = replay_wal_alone(dir);
    if (!fresh.ok()) return fresh.error();
    if (!(*fresh == state->head())) {
      return Error("round " + std::to_string(round) + ": loaded head differs from a fresh replay");
    }
    report.final_height = state->height();
    ++report.rounds;
  }
  return report;
}

}  // namespace kovra::ledger::testing
