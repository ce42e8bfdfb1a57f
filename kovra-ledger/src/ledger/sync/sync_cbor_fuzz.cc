// Any bytes decode to a sync message or are refused; a decoded message
// writes to bytes that decode to the same message.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "ledger/sync/sync_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kovra::ledger;
  std::span<const uint8_t> bytes(data, size);
  if (auto req = LedgerSyncRequest::read_cbor(bytes); req.ok()) {
    auto again = LedgerSyncRequest::read_cbor(LedgerSyncRequest::write_cbor(*req));
    if (!again.ok() || !(*again == *req)) std::abort();
  }
  if (auto resp = LedgerSyncResponse::read_cbor(bytes); resp.ok()) {
    auto again = LedgerSyncResponse::read_cbor(LedgerSyncResponse::write_cbor(*resp));
    if (!again.ok() || !(*again == *resp)) std::abort();
  }
  return 0;
}
