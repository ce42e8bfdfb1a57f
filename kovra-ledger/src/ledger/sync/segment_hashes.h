#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "ledger/state/credit_tx.h"

namespace kovra::ledger {

// Digests of successive runs of `segment_size` transactions over heights
// from_height..to_height (inclusive, clipped to the log, height 0 read as
// 1): each the SHA-256 of the runs' canonical JSON, concatenated. At most
// `max_segments` digests are computed.
std::vector<std::string> compute_segment_hashes(
    std::span<const ComputeCreditTx> txs, std::uint64_t from_height, std::uint64_t to_height,
    std::uint64_t segment_size,
    std::uint64_t max_segments = std::numeric_limits<std::uint64_t>::max());

}  // namespace kovra::ledger
