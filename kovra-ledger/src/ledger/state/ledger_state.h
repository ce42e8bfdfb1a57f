#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/error.h"
#include "ledger/state/credit_tx.h"

namespace kovra::ledger {

// The summary every node reports: two nodes that applied the same
// transactions in the same order report the same head, byte for byte.
struct LedgerHead {
  std::uint64_t height = 0;
  std::string tx_chain_hash;  // 64 "0" characters for an empty ledger
  std::string state_hash;
  bool operator==(const LedgerHead&) const = default;
};

struct LedgerStats {
  std::uint64_t wallet_count = 0;
  std::uint64_t tx_count = 0;
  std::uint64_t unique_signers = 0;
  std::uint64_t seen_tx_count = 0;
  LedgerHead head;
};

// One page of the transaction log.
struct LedgerRange {
  std::uint64_t from_height = 0;  // as requested
  std::uint64_t end_height = 0;   // height of the page's last transaction
  bool has_more = false;
  std::vector<ComputeCreditTx> txs;
};

// A full copy of the state, as the snapshot file holds it.
struct LedgerSnapshot;

// What a successful submission did.
enum class SubmitOutcome {
  kApplied,       // the transaction is now the last of the log
  kAlreadyKnown,  // valid, but its tx_id was applied before: nothing changed
};

// Balances are kept ordered by wallet bytes, so the state hash walks them
// without sorting.
using BalanceMap = std::map<std::string, std::int64_t, std::less<>>;
using NonceMap = std::unordered_map<std::string, std::uint64_t>;

// 64 "0" characters: the chain hash of an empty ledger.
inline constexpr std::string_view kZeroHash =
    "0000000000000000000000000000000000000000000000000000000000000000";

// The in-memory ledger replica. Not synchronised: the caller holds the
// ledger's mutex for every call, and across a submission and the WAL append
// that follows it.
class LedgerState {
 public:
  LedgerState() = default;
  // Takes a snapshot's members as they stand; nothing is checked.
  explicit LedgerState(LedgerSnapshot snapshot);

  // Checks in a fixed order; returns the first failure's text.
  Status validate_tx(const ComputeCreditTx& tx) const;
  // Validates, then applies unless the tx_id is known (which changes
  // nothing and must not be appended to the WAL again).
  Result<SubmitOutcome> submit_tx(ComputeCreditTx tx);

  LedgerHead head() const;
  LedgerStats stats() const;
  std::string state_hash() const;
  // The chain hash, 64 "0" characters when empty.
  std::string_view chain_hash() const;
  std::uint64_t height() const { return tx_log_.size(); }
  std::int64_t balance_of(std::string_view wallet) const;
  std::optional<ComputeCreditTx> find_tx(std::string_view tx_id) const;
  // Callers bound max_items (the sync responder to 1..4096).
  LedgerRange range(std::uint64_t from_height, std::uint64_t max_items) const;
  LedgerSnapshot snapshot() const;

  // The nonce for the node's next own payment: max(height + 1, last nonce
  // of signer + 1), so a restart never reuses a nonce it already signed.
  std::uint64_t next_credit_nonce(std::string_view signer_pubkey_hex) const;

  // True when the transaction cannot pass validation because its signer's
  // nonce is stale; lets the replay skip the signature check for lines the
  // snapshot already holds. Never true for a transaction that would apply.
  bool certainly_stale(const ComputeCreditTx& tx) const;

  const std::vector<ComputeCreditTx>& tx_log() const { return tx_log_; }
  const BalanceMap& balances() const { return balances_; }
  const std::unordered_set<std::string>& seen() const { return seen_; }
  const NonceMap& last_nonce_by_signer() const { return last_nonce_by_signer_; }

 private:
  void apply_tx(ComputeCreditTx tx);

  std::vector<ComputeCreditTx> tx_log_;
  std::string tx_chain_hash_;  // empty in a fresh state
  BalanceMap balances_;
  std::unordered_set<std::string> seen_;
  NonceMap last_nonce_by_signer_;
};

struct LedgerSnapshot {
  BalanceMap balances;
  std::vector<ComputeCreditTx> tx_log;
  std::unordered_set<std::string> seen;
  NonceMap last_nonce_by_signer;
  std::string tx_chain_hash;
};

}  // namespace kovra::ledger
