#pragma once

#include <cstdint>
#include <string_view>

#include "ledger/state/ledger_state.h"
#include "ledger/state/ledger_store.h"
#include "ledger/sync/sync_messages.h"

// Both ends of the ledger sync protocol, without any I/O of their own: the
// event loop decodes a request, calls answer_ledger_sync under the ledger's
// mutex and sends the result; it sends ledger_pull_request to every
// connected peer on each maintenance tick and hands each response to
// apply_ledger_sync_response.
namespace kovra::ledger {

inline constexpr std::uint64_t kMaxRangeItems = 4096;
inline constexpr std::uint64_t kPullItems = 512;
inline constexpr std::uint64_t kSegmentSize = 64;

// The responder's rule. Range pages hold at most 4096 transactions and stop
// early (has_more true) before their encoding would pass the response size
// limit; hash probes return at most as many digests as fit in one response.
LedgerSyncResponse answer_ledger_sync(const LedgerState& state, const LedgerSyncRequest& request);

// The range request for the next page after `height`.
LedgerSyncRequest ledger_pull_request(std::uint64_t height);

// What apply_ledger_sync_response did with a response.
struct SyncApplyReport {
  std::size_t applied = 0;    // new transactions now in the state
  std::size_t rejected = 0;   // refused by validation (or known already)
  bool persisted = true;      // the applied ones reached the WAL
};

// The requester's rule: submits every transaction of a range page in order
// and appends the applied ones to the WAL in one durable batch. A failed
// append logs "failed to persist synced ledger tx" once per transaction;
// they stay applied in memory. Other responses are ignored.
SyncApplyReport apply_ledger_sync_response(LedgerState& state, LedgerStore& store,
                                           std::string_view peer,
                                           const LedgerSyncResponse& response);

}  // namespace kovra::ledger
