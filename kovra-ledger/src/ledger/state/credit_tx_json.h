#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "ledger/state/credit_tx.h"
#include "codec/json/read_error.h"
#include "codec/json/value.h"
#include "codec/json/writer.h"

// The JSON forms of a credit transaction. The compact form is canonical:
// the chain hash, the segment hashes, the WAL lines and the gossip payloads
// all take exactly these bytes, so every node must produce them alike.
namespace kovra::ledger {

// Canonical compact bytes: the ten members in declaration order, no white
// space.
std::string canonical_json(const ComputeCreditTx& tx);
// Appends the canonical bytes to out (for building WAL lines in memory).
void append_canonical_json(std::string& out, const ComputeCreditTx& tx);
// The gossip payload of "kovra-ledger-tx": the canonical bytes.
std::string to_gossip_json(const ComputeCreditTx& tx);

// One element of a pretty-printed list inside a file (the snapshot).
void write_pretty_json(json::JsonWriter& w, const ComputeCreditTx& tx);

// Members sorted by name; fails with "number out of range" when
// created_at_ms is above 2^64 - 1.
Result<json::JsonValue> to_json_value(const ComputeCreditTx& tx);

// Reads one transaction (object or ten-element array form) with nothing but
// white space after it. The error text ends in " at line L column C".
// visit_json_str reads a WAL line (already valid UTF-8); visit_json_slice
// reads bytes from the network and also refuses text that is not UTF-8.
Result<ComputeCreditTx> visit_json_str(std::string_view text);
Result<ComputeCreditTx> visit_json_slice(std::string_view bytes);

// Index of a member name in declaration order (0..9), none for any other
// name. The gossip reader uses the same table.
std::optional<std::size_t> field_id(std::string_view name);
inline std::optional<std::size_t> field_id_gossip(std::string_view name) { return field_id(name); }

}  // namespace kovra::ledger
