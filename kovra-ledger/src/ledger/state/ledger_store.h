#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "core/error.h"
#include "ledger/state/ledger_state.h"

namespace kovra::ledger {

// The small summary in ledger.meta.json; for outside tools, never read back.
struct LedgerMeta {
  std::uint32_t schema_version = 1;
  std::uint64_t wal_bytes = 0;
  std::uint64_t height = 0;
  std::string tx_chain_hash;
  std::string state_hash;

  // Indented by two spaces, no line feed at the end.
  std::string to_pretty_json() const;
};

// The ledger's files in the data directory:
//   ledger.wal            one canonical transaction per line, append-only
//   ledger.snapshot.json  a full copy of the state, replaced atomically
//   ledger.meta.json      LedgerMeta, replaced atomically
// No lock of its own: callers hold the ledger's mutex across a submission
// and its append, and across a snapshot.
class LedgerStore {
 public:
  // Touches no file.
  explicit LedgerStore(const std::filesystem::path& data_dir);

  // Rebuilds the state: the snapshot when it parses (a warning otherwise),
  // then every line of the WAL through submit_tx. A damaged tail (lines that
  // do not read as transactions with nothing readable after them) is copied
  // to ledger.wal.corrupt-<ms> and cut off; a damaged line with readable
  // lines after it is skipped with a warning and kept. Writes the meta file.
  Result<LedgerState> load();

  // Appends the transactions as WAL lines in one write and makes them
  // durable before returning success; on failure the WAL is put back to its
  // length before the call. Then writes the meta file with `head`, the head
  // taken after the submissions. An empty batch only writes the meta file.
  Status append_wal(const ComputeCreditTx& tx, const LedgerHead& head);
  Status append_wal_batch(std::span<const ComputeCreditTx> txs, const LedgerHead& head);

  // Replaces the snapshot with the whole state, then writes the meta file.
  // The WAL is not touched.
  Status write_snapshot(const LedgerState& state);

  Status write_meta(const LedgerHead& head);

  const std::filesystem::path& wal_path() const { return wal_path_; }
  const std::filesystem::path& snapshot_path() const { return snapshot_path_; }
  const std::filesystem::path& meta_path() const { return meta_path_; }

 private:
  Status replay_wal(LedgerState& state);

  std::filesystem::path wal_path_;
  std::filesystem::path snapshot_path_;
  std::filesystem::path meta_path_;
};

}  // namespace kovra::ledger
