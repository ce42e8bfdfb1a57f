/*
 * Binds the transaction to the JSON codec, which takes member names and order from the json_schema
 * beside the struct. The compact writers share one form, and both readers go through
 * visit_json_str, which turns a codec error into text with its position.
 */
#include "ledger/state/credit_tx_json.h"

#include <array>

#include "codec/json/record.h"

namespace kovra::ledger {

void append_canonical_json(std::string& out, const ComputeCreditTx& tx) {
  json::append_json_compact(out, tx);
}

std::string canonical_json(const ComputeCreditTx& tx) { return json::write_json_compact(tx); }

// Gossip takes the canonical bytes, so a change of that form alters chain hashes and network
// payloads together.
std::string to_gossip_json(const ComputeCreditTx& tx) { return canonical_json(tx); }

void write_pretty_json(json::JsonWriter& w, const ComputeCreditTx& tx) { json::write_record(w, tx); }

Result<json::JsonValue> to_json_value(const ComputeCreditTx& tx) { return json::to_json_value(tx); }

Result<ComputeCreditTx> visit_json_str(std::string_view text) {
  auto r = json::read_json_bytes<ComputeCreditTx>(text);
  if (!r.ok()) return Error(r.error().positioned_message());
  return std::move(r).value();
}

Result<ComputeCreditTx> visit_json_slice(std::string_view bytes) { return visit_json_str(bytes); }

// The match is exact and case-sensitive. The position in the table is the result, so reordering
// kNames changes what callers get.
std::optional<std::size_t> field_id(std::string_view name) {
  static constexpr std::array<std::string_view, 10> kNames = {
      "tx_id",      "from_wallet", "to_wallet", "amount",            "request_id",
      "step_id",    "nonce",       "created_at_ms", "signer_pubkey_hex", "signature_hex"};
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == name) return i;
  }
  return std::nullopt;
}

}  // namespace kovra::ledger
