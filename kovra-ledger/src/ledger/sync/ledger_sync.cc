/*
 * Answers sync requests from a ledger state and applies the range pages that come back. The
 * answering side visits the request variant and bounds its lists by encoded size, through
 * fit_range_page for transactions and max_probe_segments for digests. The pulling side asks from
 * the height after its own, submits what arrives and writes what was applied to the store.
 */
#include "ledger/sync/ledger_sync.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "core/log.h"
#include "ledger/sync/segment_hashes.h"

namespace kovra::ledger {
namespace {

// Bytes of a CBOR head with this argument.
std::size_t head_size(std::uint64_t v) {
  if (v < 24) return 1;
  if (v <= 0xFF) return 2;
  if (v <= 0xFFFF) return 3;
  if (v <= 0xFFFFFFFF) return 5;
  return 9;
}

// Drops transactions from the end of the page until its encoding fits the
// response limit.
void fit_range_page(RangeResponse& page) {
  // Everything but the transactions, with the txs array head at its largest.
  RangeResponse frame{page.from_height, std::numeric_limits<std::uint64_t>::max(), true, {}};
  // The 9 bytes reserve the longest possible CBOR array head for txs. The empty frame already
  // holds a short one, so the budget errs on the small side.
  std::size_t budget = kMaxSyncResponseBytes - LedgerSyncResponse::write_cbor({frame}).size() - 9;
  std::size_t used = 0;
  std::size_t keep = 0;
  while (keep < page.txs.size()) {
    std::size_t n = cbor_size(page.txs[keep]);
    // Stopping at the first misfit, rather than trying later ones, keeps the page a run without
    // gaps.
    if (used + n > budget) break;
    used += n;
    ++keep;
  }
  if (keep == page.txs.size()) return;
  page.txs.resize(keep);
  // The last height kept: from 4100 with 3 kept, 4099 + 3 = 4102. Height 0 counts as 1.
  page.end_height = (page.from_height == 0 ? 0 : page.from_height - 1) + keep;
  page.has_more = true;
}

std::uint64_t max_probe_segments(const HashProbe& probe) {
  HashProbeResponse frame{probe.from_height, probe.to_height, {}};
  std::size_t overhead = LedgerSyncResponse::write_cbor({frame}).size() + 9;
  // A digest is 64 hex characters behind a 2-byte text head, so 66 bytes.
  return (kMaxSyncResponseBytes - overhead) / (head_size(64) + 64);
}

struct Answer {
  const LedgerState& state;
  LedgerSyncResponse operator()(const HeadRequest&) const { return {HeadResponse{state.head()}}; }
  LedgerSyncResponse operator()(const RangeRequest& req) const {
    // A request for 0 items is raised to 1.
    std::uint64_t items = std::clamp<std::uint64_t>(req.max_items, 1, kMaxRangeItems);
    LedgerRange range = state.range(req.from_height, items);
    RangeResponse page{range.from_height, range.end_height, range.has_more, std::move(range.txs)};
    fit_range_page(page);
    return {std::move(page)};
  }
  LedgerSyncResponse operator()(const HashProbe& req) const {
    return {HashProbeResponse{
        req.from_height, req.to_height,
        compute_segment_hashes(state.tx_log(), req.from_height, req.to_height, kSegmentSize,
                               max_probe_segments(req))}};
  }
};

}  // namespace

LedgerSyncResponse answer_ledger_sync(const LedgerState& state, const LedgerSyncRequest& request) {
  return std::visit(Answer{state}, request.message);
}

LedgerSyncRequest ledger_pull_request(std::uint64_t height) {
  // Stays at the maximum, where adding 1 would wrap to 0.
  std::uint64_t from = height == std::numeric_limits<std::uint64_t>::max() ? height : height + 1;
  return {RangeRequest{from, kPullItems}};
}

SyncApplyReport apply_ledger_sync_response(LedgerState& state, LedgerStore& store,
                                           std::string_view peer,
                                           const LedgerSyncResponse& response) {
  SyncApplyReport report;
  const auto* page = std::get_if<RangeResponse>(&response.message);
  if (page == nullptr) return report;
  std::vector<ComputeCreditTx> applied;
  for (const ComputeCreditTx& tx : page->txs) {
    auto outcome = state.submit_tx(tx);
    // An ok result other than kApplied counts as rejected too, which keeps it out of the WAL
    // batch.
    if (outcome.ok() && *outcome == SubmitOutcome::kApplied) {
      applied.push_back(tx);
    } else {
      ++report.rejected;
    }
  }
  report.applied = applied.size();
  if (applied.empty()) return report;
  Status persisted = store.append_wal_batch(applied, state.head());
  if (!persisted.ok()) {
    report.persisted = false;
    for (std::size_t i = 0; i < applied.size(); ++i) {
      log::warn("kovra_daemon", "failed to persist synced ledger tx",
                {{"e", persisted.error().message()}, {"peer", peer}});
    }
  }
  return report;
}

}  // namespace kovra::ledger
