// Feeds arbitrary bytes to the generic reader and to the three record
// decoders; whatever decodes must encode and decode to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "codec/cbor/reader.h"
#include "wire/cbor/records/draft_submission.h"
#include "wire/cbor/records/handshake_message.h"
#include "wire/cbor/records/work_request_cbor.h"

namespace {

// Input that does not decode is no finding and returns early. Records are compared rather than
// bytes, since several encodings mean the same record: a seq_start sent as 1a 00 00 00 05 is
// written back as the single byte 05.
template <typename Record, typename Decode, typename Encode>
void round_trip(std::span<const uint8_t> bytes, Decode decode, Encode encode) {
  auto first = decode(bytes);
  if (!first.ok()) return;
  std::vector<uint8_t> again;
  encode(*first, again);
  auto second = decode(std::span<const uint8_t>(again));
  if (!second.ok() || !(*second == *first)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kovra;
  std::span<const uint8_t> bytes(data, size);
  {
    cbor::Reader r(bytes, 64);
    // Walks the input as a run of top-level items, up to its end or the first one that fails.
    // After each item skipped with success the nesting budget must be back at 64, or deep items
    // would use up the depth left for later ones.
    while (!r.at_end() && r.skip_value().ok()) {
      if (r.nesting_budget() != 64) std::abort();
    }
  }
  // Each decoder gets the whole input afresh, independent of where the reader above stopped.
  round_trip<wire::HandshakeMessage>(
      bytes, [](std::span<const uint8_t> b) { return wire::HandshakeMessage::deserialize_cbor(b); },
      [](const wire::HandshakeMessage& m, std::vector<uint8_t>& out) { m.serialize_cbor(out); });
  round_trip<wire::DraftSubmission>(
      bytes, [](std::span<const uint8_t> b) { return wire::DraftSubmission::deserialize_cbor(b); },
      [](const wire::DraftSubmission& m, std::vector<uint8_t>& out) { m.serialize_cbor(out); });
  round_trip<wire::WorkRequest>(
      bytes, [](std::span<const uint8_t> b) { return wire::deserialize_work_request_cbor(b); },
      [](const wire::WorkRequest& m, std::vector<uint8_t>& out) { wire::serialize_work_request_cbor(m, out); });
  return 0;
}
