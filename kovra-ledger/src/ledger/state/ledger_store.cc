/*
 * Keeps a ledger on disk as an append-only log of JSON lines beside a snapshot and a small
 * summary, and rebuilds the state from them. Loading starts from the snapshot if it parses, feeds
 * the log through WalReplay into the state, repairs the end of the log and then writes the
 * summary. Appending syncs the new lines before it refreshes the summary, so an error from the
 * summary can come back when the lines are already durable. Appends rely on the repair: they write
 * at the end of the file and need the last transaction there to be ended by a line feed.
 */
#include "ledger/state/ledger_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/atomic_file.h"
#include "core/clock.h"
#include "core/log.h"
#include "ledger/state/credit_tx_json.h"
#include "ledger/state/ledger_json.h"
#include "ledger/state/wal_line.h"
#include "codec/json/record.h"

namespace kovra::ledger {

constexpr auto json_schema(json::Tag<LedgerMeta>) {
  using json::field;
  return json::record<LedgerMeta>("LedgerMeta",
                                  field("schema_version", &LedgerMeta::schema_version),
                                  field("wal_bytes", &LedgerMeta::wal_bytes),
                                  field("height", &LedgerMeta::height),
                                  field("tx_chain_hash", &LedgerMeta::tx_chain_hash),
                                  field("state_hash", &LedgerMeta::state_hash));
}

namespace {

constexpr std::string_view kLogTarget = "kovra_ledger::ledger::state";

// Takes errno as an argument, so callers pass it before another call can change it. For example, 2
// gives "No such file or directory (os error 2)".
Error os_error(int err) {
  return Error(std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")");
}

// A file descriptor closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // Reports a failed close, which the destructor cannot. fd_ is cleared first so that the
  // destructor does not close the same number again, which might by then belong to another file.
  Status close() {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return os_error(errno);
    return ok_status();
  }

 private:
  int fd_;
};

// A directory counts as existing too; every failure of stat counts as absent.
bool path_exists(const std::filesystem::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// write may take fewer bytes than offered, so the part written is dropped from the front and the
// rest offered again. After EINTR nothing was written and the same bytes are retried.
Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return ok_status();
}

Result<std::string> read_whole(const std::filesystem::path& p) {
  Fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return os_error(errno);
  std::string out;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Reads the bytes from `from` up to but not including `to`. If the file ends early the result is
// shorter and not an error: from 100 to 130 in a file of 120 bytes gives 20 bytes.
Result<std::string> read_range(int fd, off_t from, off_t to) {
  std::string out;
  out.resize(static_cast<size_t>(to - from));
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::pread(fd, out.data() + done, out.size() - done, from + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  out.resize(done);
  return out;
}

// Syncing a new file does not by itself make its name durable; the directory holding the entry has
// to be synced as well.
void sync_dir(const std::filesystem::path& file) {
  std::filesystem::path dir = file.parent_path();
  if (dir.empty()) dir = ".";
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

// A free name ledger.wal.corrupt-<ms> beside the WAL.
std::filesystem::path corrupt_copy_path(const std::filesystem::path& wal) {
  std::string base = wal.string() + ".corrupt-" + u128_to_string(now_ms());
  std::filesystem::path p = base;
  // Two copies made in the same millisecond would get the same name, so -1, -2 and so on are tried
  // and an earlier copy is not overwritten.
  for (int i = 1; path_exists(p); ++i) p = base + "-" + std::to_string(i);
  return p;
}

// Replays lines as they are read, remembering damaged lines until a readable
// one shows that they lie in the middle of the file.
class WalReplay {
 public:
  explicit WalReplay(LedgerState& state) : state_(state) {}

  // For the lines tx, bad, tx, the second transaction settles the damage as a skipped line. For
  // tx, bad, bad, both stay pending and tail_cut gives the offset of the first. `offset` is where
  // the line begins in the file.
  void line(std::string_view bytes, uint64_t offset, bool has_line_feed) {
    WalLine l = read_wal_line(bytes);
    switch (l.kind) {
      case WalLine::Kind::kBlank:
        // A blank line settles nothing: after a damaged line it leaves the damage pending, and it
        // is cut with the tail if no transaction follows.
        return;
      case WalLine::Kind::kBad:
        pending_bad_.push_back({offset, std::move(l.error)});
        return;
      case WalLine::Kind::kTx:
        break;
    }
    for (const Bad& bad : pending_bad_) {
      log::warn(kLogTarget, "skipping unreadable ledger write-ahead log line",
                {{"offset", static_cast<uint64_t>(bad.offset)}, {"error", bad.error}});
    }
    pending_bad_.clear();
    // Overwritten by each readable transaction, so after the replay it describes the last one.
    missing_line_feed_ = !has_line_feed;
    // Lines the snapshot already holds are refused by the nonce check in
    // any case; skipping them here saves their signature checks.
    if (!state_.certainly_stale(l.tx)) (void)state_.submit_tx(std::move(l.tx));
  }

  // Offset where a damaged tail starts, if there is one.
  std::optional<uint64_t> tail_cut() const {
    if (pending_bad_.empty()) return std::nullopt;
    return pending_bad_.front().offset;
  }
  // Call only when tail_cut has a value; front() needs a pending line.
  const std::string& tail_error() const { return pending_bad_.front().error; }
  bool missing_line_feed() const { return pending_bad_.empty() && missing_line_feed_; }

 private:
  struct Bad {
    uint64_t offset;
    std::string error;
  };
  LedgerState& state_;
  std::vector<Bad> pending_bad_;
  bool missing_line_feed_ = false;
};

}  // namespace

std::string LedgerMeta::to_pretty_json() const { return json::write_json_pretty(*this); }

LedgerStore::LedgerStore(const std::filesystem::path& data_dir)
    : wal_path_(data_dir / "ledger.wal"),
      snapshot_path_(data_dir / "ledger.snapshot.json"),
      meta_path_(data_dir / "ledger.meta.json") {}

// A snapshot that cannot be read or parsed leaves the state fresh, and the replay then starts from
// height 0. That works because write_snapshot leaves the log whole. Errors from the log or the
// meta file do fail the load.
Result<LedgerState> LedgerStore::load() {
  LedgerState state;
  if (path_exists(snapshot_path_)) {
    auto bytes = read_whole(snapshot_path_);
    if (!bytes.ok()) {
      log::warn(kLogTarget, "ledger snapshot unreadable; rebuilding from the write-ahead log",
                {{"path", snapshot_path_.string()}, {"error", bytes.error().message()}});
    } else if (auto snap = visit_snapshot_json(*bytes); !snap.ok()) {
      log::warn(kLogTarget, "ledger snapshot does not parse; rebuilding from the write-ahead log",
                {{"path", snapshot_path_.string()}, {"error", snap.error().message()}});
    } else {
      state = LedgerState(std::move(snap).value());
    }
  }
  if (path_exists(wal_path_)) {
    Status replayed = replay_wal(state);
    if (!replayed.ok()) return replayed.error();
  }
  Status meta = write_meta(state.head());
  if (!meta.ok()) return meta.error();
  return state;
}

Status LedgerStore::replay_wal(LedgerState& state) {
  Fd fd(::open(wal_path_.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return os_error(errno);
  WalReplay replay(state);
  std::string carry;  // the line read so far
  uint64_t line_start = 0;
  uint64_t file_size = 0;
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) break;
    file_size += static_cast<uint64_t>(n);
    std::string_view chunk(buf.data(), static_cast<size_t>(n));
    // Splits the chunk at line feeds. With "ab\ncd" then "e\n", the first line starts at 0 and
    // consumes 3 bytes, "cd" waits in carry, and the second line starts at 3 and consumes 2 + 1 +
    // 1 = 4, so the next would start at 7.
    while (!chunk.empty()) {
      size_t lf = chunk.find('\n');
      if (lf == std::string_view::npos) {
        carry.append(chunk);
        break;
      }
      std::string_view line = chunk.substr(0, lf);
      // Has to be taken before the line is appended to carry, or those bytes would be counted
      // twice.
      uint64_t consumed = carry.size() + lf + 1;
      if (carry.empty()) {
        replay.line(line, line_start, true);
      } else {
        carry.append(line);
        replay.line(carry, line_start, true);
        carry.clear();
      }
      line_start += consumed;
      chunk.remove_prefix(lf + 1);
    }
  }
  if (!carry.empty()) replay.line(carry, line_start, false);

  if (auto cut = replay.tail_cut()) {
    // Opened before the copy is made, so a log that cannot be opened for writing fails the load
    // without leaving a copy behind.
    Fd wfd(::open(wal_path_.c_str(), O_WRONLY | O_CLOEXEC));
    if (!wfd.ok()) return os_error(errno);
    auto removed = read_range(fd.get(), static_cast<off_t>(*cut), static_cast<off_t>(file_size));
    if (!removed.ok()) return removed.error();
    std::filesystem::path copy = corrupt_copy_path(wal_path_);
    // The removed bytes must be saved before the truncation; if saving fails, the log still holds
    // them.
    Status saved = write_file_atomically(copy, *removed);
    if (!saved.ok()) return saved;
    if (::ftruncate(wfd.get(), static_cast<off_t>(*cut)) != 0) return os_error(errno);
    if (::fsync(wfd.get()) != 0) return os_error(errno);
    log::warn(kLogTarget, "cut a damaged tail off the ledger write-ahead log",
              {{"offset", static_cast<uint64_t>(*cut)},
               {"bytes", static_cast<uint64_t>(removed->size())},
               {"saved_to", copy.string()},
               {"error", replay.tail_error()}});
    return wfd.close();
  }
  if (replay.missing_line_feed()) {
    // The last transaction is whole but lacks its line feed; end the line so
    // that the next append starts a line of its own.
    Fd wfd(::open(wal_path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    if (!wfd.ok()) return os_error(errno);
    Status wrote = write_all(wfd.get(), "\n");
    if (!wrote.ok()) return wrote;
    if (::fsync(wfd.get()) != 0) return os_error(errno);
    return wfd.close();
  }
  return ok_status();
}

Status LedgerStore::append_wal(const ComputeCreditTx& tx, const LedgerHead& head) {
  return append_wal_batch(std::span<const ComputeCreditTx>(&tx, 1), head);
}

Status LedgerStore::append_wal_batch(std::span<const ComputeCreditTx> txs, const LedgerHead& head) {
  if (!txs.empty()) {
    // The whole batch goes into one buffer, so it costs a single fsync however many transactions
    // it has.
    std::string lines;
    for (const ComputeCreditTx& tx : txs) {
      append_canonical_json(lines, tx);
      lines += '\n';
    }
    // Must be asked before the open, since O_CREAT makes the file exist.
    bool created = !path_exists(wal_path_);
    Fd fd(::open(wal_path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (!fd.ok()) return os_error(errno);
    // The length before the write is what a failed append goes back to: if 40 bytes of a line
    // reached a log of 900, it is cut from 940 to 900. This depends on the callers' lock, because
    // lines another writer added meanwhile would be cut too.
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return os_error(errno);
    Status done = write_all(fd.get(), lines);
    if (done.ok() && ::fsync(fd.get()) != 0) done = os_error(errno);
    if (!done.ok()) {
      // Put the file back so no later line is glued onto a partial one.
      if (::ftruncate(fd.get(), st.st_size) == 0) ::fsync(fd.get());
      return done;
    }
    Status closed = fd.close();
    if (!closed.ok()) return closed;
    if (created) sync_dir(wal_path_);
  }
  return write_meta(head);
}

Status LedgerStore::write_snapshot(const LedgerState& state) {
  Status wrote = write_file_atomically(snapshot_path_, snapshot_to_pretty_json(state.snapshot()));
  if (!wrote.ok()) return wrote;
  return write_meta(state.head());
}

Status LedgerStore::write_meta(const LedgerHead& head) {
  LedgerMeta meta;
  struct stat st;
  // Measured from the file itself, so callers write the meta file after changing the log. With no
  // log, wal_bytes keeps its default of 0.
  if (::stat(wal_path_.c_str(), &st) == 0) meta.wal_bytes = static_cast<uint64_t>(st.st_size);
  meta.height = head.height;
  meta.tx_chain_hash = head.tx_chain_hash;
  meta.state_hash = head.state_hash;
  return write_file_atomically(meta_path_, meta.to_pretty_json());
}

}  // namespace kovra::ledger
