/*
 * Hashes part of the log in runs of a fixed length, one SHA-256 hex digest per run.
 */
#include "ledger/sync/segment_hashes.h"

#include <algorithm>

#include "core/hex.h"
#include "core/sha256.h"
#include "ledger/state/credit_tx_json.h"

namespace kovra::ledger {

std::vector<std::string> compute_segment_hashes(std::span<const ComputeCreditTx> txs,
                                                std::uint64_t from_height,
                                                std::uint64_t to_height,
                                                std::uint64_t segment_size,
                                                std::uint64_t max_segments) {
  std::vector<std::string> out;
  if (segment_size == 0 || to_height < from_height) return out;
  // Turns 1-based inclusive heights into 0-based indexes with an open end: heights 65 to 128
  // become indexes 64 up to, but not including, 128.
  uint64_t start = from_height == 0 ? 0 : from_height - 1;
  uint64_t end = std::min<uint64_t>(txs.size(), to_height);
  std::string json;
  while (start < end && out.size() < max_segments) {
    // Comparing the remaining length first avoids an overflow of start + segment_size when the
    // size is huge. The last run may be shorter.
    uint64_t run_end = end - start > segment_size ? start + segment_size : end;
    Sha256 h;
    for (uint64_t i = start; i < run_end; ++i) {
      json.clear();
      append_canonical_json(json, txs[i]);
      h.update(json);
    }
    out.push_back(hex_encode(h.finish()));
    start = run_end;
  }
  return out;
}

}  // namespace kovra::ledger
