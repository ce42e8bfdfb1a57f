/*
 * Turns the ledger's summaries, log pages and snapshots into JSON, and reads snapshots back.
 * Heads, stats and ranges become JsonValue trees, with the range reusing the conversion of a
 * single transaction. Snapshots go through a record description instead, which serves reading and
 * writing alike, with MapCodec handling the two maps keyed by text.
 */
#include "ledger/state/ledger_json.h"

#include <array>

#include "ledger/state/credit_tx_json.h"
#include "codec/json/record.h"

namespace kovra::ledger {
namespace {

// A JSON object read into a map: keys are the member names, a repeated key
// keeps the value given last. Written in the map's own order.
template <class Map, class ValueCodec>
struct MapCodec {
  // Returns false as soon as the reader reports a failure, leaving out partly filled, so callers
  // must drop the map then. On success enter is matched by leave, and each push_last_key by a pop.
  static bool read(json::JsonReader& r, Map& out) {
    int c = r.peek();
    if (c == -1) return r.fail_eof_value();
    if (c != '{') return r.fail_invalid_type("a map");
    if (!r.enter()) return false;
    r.advance();
    // Entries from before the call must not survive into the result.
    out.clear();
    bool first = true;
    for (;;) {
      std::string_view key;
      // Negative means failure and zero the closing brace; a positive result means that key holds
      // a member name.
      int k = r.next_key(first, key);
      if (k < 0) return false;
      if (k == 0) break;
      // key is only a view, so the name is copied before the reader moves on to the value.
      std::string name(key);
      r.push_last_key();
      if (!r.object_colon()) return false;
      typename Map::mapped_type value{};
      if (!ValueCodec::read(r, value)) return false;
      // insert would keep the first value of a repeated key: for {"a":1,"a":2} this stores 2.
      out.insert_or_assign(std::move(name), value);
      r.pop();
    }
    r.advance();  // "}"
    r.leave();
    return true;
  }
  static void write(json::JsonWriter& w, const Map& m) {
    w.begin_object();
    for (const auto& [key, value] : m) {
      w.key(key);
      ValueCodec::write(w, value);
    }
    w.end_object();
  }
};

using BalancesCodec = MapCodec<BalanceMap, json::Codec<std::int64_t>>;
using NoncesCodec = MapCodec<NonceMap, json::Codec<std::uint64_t>>;

}  // namespace

// Declared here so that only this file sees the snapshot's description.
constexpr auto json_schema(json::Tag<LedgerSnapshot>) {
  using json::field;
  // The maps name their codecs, while the other members use the codec's default for their type.
  // last_nonce_by_signer is an unordered map, so two equal snapshots may list its entries in
  // different order; compare states by their hashes, not by these bytes.
  return json::record<LedgerSnapshot>(
      "LedgerSnapshot", field<BalancesCodec>("balances", &LedgerSnapshot::balances),
      field("tx_log", &LedgerSnapshot::tx_log), field("seen", &LedgerSnapshot::seen),
      field<NoncesCodec>("last_nonce_by_signer", &LedgerSnapshot::last_nonce_by_signer),
      field("tx_chain_hash", &LedgerSnapshot::tx_chain_hash));
}

json::JsonValue to_json_value(const LedgerHead& head) {
  return json::json_object({{"height", head.height},
                            {"tx_chain_hash", head.tx_chain_hash},
                            {"state_hash", head.state_hash}});
}

json::JsonValue to_json_value(const LedgerStats& stats) {
  return json::json_object({{"wallet_count", stats.wallet_count},
                            {"tx_count", stats.tx_count},
                            {"unique_signers", stats.unique_signers},
                            {"seen_tx_count", stats.seen_tx_count},
                            {"head", to_json_value(stats.head)}});
}

// One transaction that cannot be converted fails the whole page, so a caller never gets a page
// with a gap in it.
Result<json::JsonValue> to_json_value(const LedgerRange& range) {
  json::JsonValue txs = json::JsonValue::array();
  for (const ComputeCreditTx& tx : range.txs) {
    auto v = to_json_value(tx);
    if (!v.ok()) return v.error();
    txs.push_back(std::move(v).value());
  }
  return json::json_object({{"from_height", range.from_height},
                            {"end_height", range.end_height},
                            {"has_more", range.has_more},
                            {"txs", std::move(txs)}});
}

// The index follows kNames, which keeps the declaration order of LedgerHead and not the sorted
// order of its JSON value.
std::optional<std::size_t> head_field_id(std::string_view name) {
  static constexpr std::array<std::string_view, 3> kNames = {"height", "tx_chain_hash",
                                                             "state_hash"};
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == name) return i;
  }
  return std::nullopt;
}

void write_pretty_json(json::JsonWriter& w, const LedgerSnapshot& snapshot) {
  json::write_record(w, snapshot);
}

std::string snapshot_to_pretty_json(const LedgerSnapshot& snapshot) {
  return json::write_json_pretty(snapshot);
}

// As in visit_json_str, the codec's error becomes text that includes the position.
Result<LedgerSnapshot> visit_snapshot_json(std::string_view bytes) {
  auto r = json::read_json_bytes<LedgerSnapshot>(bytes);
  if (!r.ok()) return Error(r.error().positioned_message());
  return std::move(r).value();
}

}  // namespace kovra::ledger
