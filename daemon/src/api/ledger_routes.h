#pragma once

#include <boost/asio/awaitable.hpp>

#include "api/app_state.h"
#include "api/http/request.h"

// The read-only ledger, credit and wallet routes. Each ledger route holds
// the ledger lock once, from its one ledger call until its reply text is
// built, and takes no other lock. Every object in a reply has its keys in
// ascending byte order; a transaction's created_at_ms keeps all its digits.
namespace kovra::api {

// Pages hold 512 transactions unless asked; 0 counts as 1, more than 4096
// as 4096.
inline constexpr uint64_t kLedgerExportDefaultLimit = 512;
inline constexpr uint64_t kLedgerExportMaxLimit = 4096;

// GET "/ledger/head": {"head": {...}, "ok": true}, computed afresh.
boost::asio::awaitable<http::Reply> ledger_head_handler(const AppState& state, http::Request& request);
// GET "/ledger/stats": {"ok": true, "stats": {...}}, computed afresh.
boost::asio::awaitable<http::Reply> ledger_stats_handler(const AppState& state, http::Request& request);
// GET "/ledger/export?from_height=&limit=": {"export": page, "ok": true};
// from_height defaults to 1 and is echoed as given.
boost::asio::awaitable<http::Reply> ledger_export_handler(const AppState& state, http::Request& request);
// GET "/credits/:wallet": {"balance", "ok": true, "wallet"}; an unknown
// wallet has balance 0.
boost::asio::awaitable<http::Reply> credits_balance_handler(const AppState& state, http::Request& request);
// GET "/credits/tx/:tx_id": {"ok": true, "tx": {...}}, or
// {"detail": "transaction not found", "ok": false}, status 200 both.
boost::asio::awaitable<http::Reply> credit_tx_handler(const AppState& state, http::Request& request);
// GET "/wallet/address": {"ok": true, "wallet": the node's address}; no lock.
boost::asio::awaitable<http::Reply> wallet_address_handler(const AppState& state, http::Request& request);

}  // namespace kovra::api
