#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/error.h"
#include "ledger/state/credit_tx.h"
#include "ledger/state/ledger_state.h"

// The messages of "/kovra/ledger/sync/1.0.0": one CBOR request and one CBOR
// response per stream.
namespace kovra::ledger {

inline constexpr std::string_view kLedgerSyncProtocol = "/kovra/ledger/sync/1.0.0";
// A reader takes at most this much of a message; longer ones are cut here
// and then fail to decode.
inline constexpr std::size_t kMaxSyncRequestBytes = 1'048'576;
inline constexpr std::size_t kMaxSyncResponseBytes = 10'485'760;
inline constexpr std::uint64_t kSyncTimeoutSeconds = 10;
inline constexpr std::size_t kMaxSyncStreamsPerConnection = 100;

struct HeadRequest {
  bool operator==(const HeadRequest&) const = default;
};
struct RangeRequest {
  std::uint64_t from_height = 0;
  std::uint64_t max_items = 0;
  bool operator==(const RangeRequest&) const = default;
};
struct HashProbe {
  std::uint64_t from_height = 0;
  std::uint64_t to_height = 0;
  bool operator==(const HashProbe&) const = default;
};

struct HeadResponse {
  LedgerHead head;
  bool operator==(const HeadResponse&) const = default;
};
struct RangeResponse {
  std::uint64_t from_height = 0;
  std::uint64_t end_height = 0;
  bool has_more = false;
  std::vector<ComputeCreditTx> txs;
  bool operator==(const RangeResponse&) const = default;
};
struct HashProbeResponse {
  std::uint64_t from_height = 0;
  std::uint64_t to_height = 0;
  std::vector<std::string> segment_hashes;
  bool operator==(const HashProbeResponse&) const = default;
};
// Part of the format; this node never sends it.
struct SyncError {
  std::string detail;
  bool operator==(const SyncError&) const = default;
};

struct LedgerSyncRequest {
  std::variant<HeadRequest, RangeRequest, HashProbe> message;
  bool operator==(const LedgerSyncRequest&) const = default;

  // The definite-length wire form, "type" first, shortest integer heads.
  static std::vector<uint8_t> write_cbor(const LedgerSyncRequest& request);
  // Decodes the first CBOR item of bytes (map or array form).
  static Result<LedgerSyncRequest> read_cbor(std::span<const uint8_t> bytes);
};

struct LedgerSyncResponse {
  std::variant<HeadResponse, RangeResponse, HashProbeResponse, SyncError> message;
  bool operator==(const LedgerSyncResponse&) const = default;

  static std::vector<uint8_t> write_cbor(const LedgerSyncResponse& response);
  static Result<LedgerSyncResponse> read_cbor(std::span<const uint8_t> bytes);
};

// Bytes that one transaction adds to a response's "txs" array.
std::size_t cbor_size(const ComputeCreditTx& tx);

}  // namespace kovra::ledger
