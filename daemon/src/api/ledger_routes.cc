/*
 * Serves ledger, credit and wallet reads as JSON. Handlers that use the ledger do so inside an
 * inner scope and keep only a finished text or a number, so the lock is gone before the reply is
 * returned. Replies of plain values are built as JSON objects, while those carrying transactions
 * are written key by key through a JsonWriter.
 */
#include "api/ledger_routes.h"

#include <algorithm>
#include <string>
#include <variant>

#include "api/http/extract.h"
#include "ledger/state/credit_tx_json.h"
#include "ledger/state/ledger_json.h"
#include "codec/json/value.h"
#include "codec/json/writer.h"
#include "wire/queries.h"

namespace kovra::api {
namespace {

http::Reply json_reply(const json::JsonValue& value) { return http::json_response(value.to_compact()); }

}  // namespace

boost::asio::awaitable<http::Reply> ledger_head_handler(const AppState& state, http::Request&) {
  // Declared outside the locked scope because the text must outlive the lock.
  std::string body;
  {
    auto ledger = co_await state.ledger->lock();
    body = json::json_object({{"head", ledger::to_json_value(ledger->head())}, {"ok", true}}).to_compact();
  }
  co_return http::json_response(std::move(body));
}

boost::asio::awaitable<http::Reply> ledger_stats_handler(const AppState& state, http::Request&) {
  std::string body;
  {
    auto ledger = co_await state.ledger->lock();
    body = json::json_object({{"ok", true}, {"stats", ledger::to_json_value(ledger->stats())}}).to_compact();
  }
  co_return http::json_response(std::move(body));
}

boost::asio::awaitable<http::Reply> ledger_export_handler(const AppState& state, http::Request& request) {
  auto query = http::query_of<wire::LedgerExportQuery>(request);
  if (auto* refusal = std::get_if<http::Response>(&query)) co_return std::move(*refusal);
  const auto& q = std::get<wire::LedgerExportQuery>(query);
  // Passed on without a clamp, so 0 and heights past the end reach the ledger's range call as
  // given.
  const uint64_t from_height = q.from_height.value_or(1);
  // The cap also limits how much text is built while the lock is held.
  const uint64_t limit = std::clamp<uint64_t>(q.limit.value_or(kLedgerExportDefaultLimit), 1, kLedgerExportMaxLimit);
  // Written as text: a dynamic value could not hold a created_at_ms above
  // 2^64 - 1, and one such transaction must not cost the whole page.
  std::string body;
  {
    auto ledger = co_await state.ledger->lock();
    const ledger::LedgerRange page = ledger->range(from_height, limit);
    json::JsonWriter w(body, false);
    w.begin_object();
    // The writer emits keys in the order of these calls, so export has to come before ok to keep
    // the reply sorted.
    w.key("export");
    ledger::write_sorted_json(w, page);
    w.key("ok");
    w.boolean(true);
    w.end_object();
  }
  co_return http::json_response(std::move(body));
}

boost::asio::awaitable<http::Reply> credits_balance_handler(const AppState& state, http::Request& request) {
  const std::string wallet(request.param("wallet").value_or(""));
  // Signed, because a wallet that has paid out more than it received is below zero.
  int64_t balance = 0;
  {
    auto ledger = co_await state.ledger->lock();
    balance = ledger->balance_of(wallet);
  }
  co_return json_reply(json::json_object({{"balance", balance}, {"ok", true}, {"wallet", wallet}}));
}

boost::asio::awaitable<http::Reply> credit_tx_handler(const AppState& state, http::Request& request) {
  // This view does not own its text, which must stay valid while the coroutine waits for the lock.
  const std::string_view tx_id = request.param("tx_id").value_or("");
  std::string body;
  {
    auto ledger = co_await state.ledger->lock();
    std::optional<ledger::ComputeCreditTx> tx = ledger->find_tx(tx_id);
    if (!tx) {
      body = json::json_object({{"detail", "transaction not found"}, {"ok", false}}).to_compact();
    } else {
      // Written as text for the same reason as the export page: created_at_ms may exceed what a
      // dynamic value holds.
      json::JsonWriter w(body, false);
      w.begin_object();
      w.key("ok");
      w.boolean(true);
      w.key("tx");
      ledger::write_sorted_json(w, *tx);
      w.end_object();
    }
  }
  co_return http::json_response(std::move(body));
}

boost::asio::awaitable<http::Reply> wallet_address_handler(const AppState& state, http::Request&) {
  co_return json_reply(json::json_object({{"ok", true}, {"wallet", state.wallet_address}}));
}

}  // namespace kovra::api
