#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "ledger/state/ledger_state.h"
#include "codec/json/value.h"
#include "codec/json/writer.h"

// JSON forms of the ledger's records other than the transaction itself.
namespace kovra::ledger {

// Values for the read routes, members sorted by name. The head and stats
// values cannot fail; a range fails with "number out of range" when one of
// its transactions has created_at_ms above 2^64 - 1.
json::JsonValue to_json_value(const LedgerHead& head);
json::JsonValue to_json_value(const LedgerStats& stats);
Result<json::JsonValue> to_json_value(const LedgerRange& range);

// Index of a head member name (height, tx_chain_hash, state_hash), none for
// any other name.
std::optional<std::size_t> head_field_id(std::string_view name);

// Appends the snapshot, indented by two spaces, to the writer's buffer.
void write_pretty_json(json::JsonWriter& w, const LedgerSnapshot& snapshot);
std::string snapshot_to_pretty_json(const LedgerSnapshot& snapshot);

// Reads the snapshot file's bytes: a map key given twice keeps its last
// value, a tx_id given twice in `seen` is kept once.
Result<LedgerSnapshot> visit_snapshot_json(std::string_view bytes);

// Closes an object of a pretty writer (shared with other file writers).
inline void json_pretty_end_object(json::JsonWriter& w) { w.end_object(); }

}  // namespace kovra::ledger
