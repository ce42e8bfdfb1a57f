#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/ed25519.h"
#include "core/error.h"
#include "core/int128.h"
#include "codec/json/record.h"

namespace kovra::ledger {

// A signed payment of compute credits from one wallet to another. Members
// are in declaration order, which is also the order of every JSON and CBOR
// encoding.
struct ComputeCreditTx {
  std::string tx_id;
  std::string from_wallet;
  std::string to_wallet;
  std::int64_t amount = 0;
  std::string request_id;
  std::string step_id;
  std::uint64_t nonce = 0;
  u128 created_at_ms = 0;
  std::string signer_pubkey_hex;
  std::string signature_hex;

  bool operator==(const ComputeCreditTx&) const = default;

  // The nine signed fields joined by "|", without escaping.
  static std::string signing_message(const ComputeCreditTx& tx);

  // Builds and signs a transaction: tx_id is "tx-<request_id>-<nonce>", the
  // signer is the seed's public key. Fails only with
  // kFieldContainsPipe when a text would contain "|", since such a
  // transaction's signature would also cover a different transaction.
  static Result<ComputeCreditTx> new_signed(const ed25519::Seed& key, std::string from_wallet,
                                            std::string to_wallet, std::int64_t amount,
                                            std::string request_id, std::string step_id,
                                            std::uint64_t nonce, u128 created_at_ms);
};

// The refusal text for a transaction whose signed texts contain "|".
inline constexpr std::string_view kFieldContainsPipe = "transaction field contains '|'";

// True when one of the signed texts holds a "|".
bool has_pipe_in_signed_field(const ComputeCreditTx& tx);

// Lowercase hex of a public key: the wallet address of its owner.
std::string wallet_address(const ed25519::PublicKey& key);

constexpr auto json_schema(json::Tag<ComputeCreditTx>) {
  using json::field;
  return json::record<ComputeCreditTx>(
      "ComputeCreditTx", field("tx_id", &ComputeCreditTx::tx_id),
      field("from_wallet", &ComputeCreditTx::from_wallet),
      field("to_wallet", &ComputeCreditTx::to_wallet), field("amount", &ComputeCreditTx::amount),
      field("request_id", &ComputeCreditTx::request_id),
      field("step_id", &ComputeCreditTx::step_id), field("nonce", &ComputeCreditTx::nonce),
      field("created_at_ms", &ComputeCreditTx::created_at_ms),
      field("signer_pubkey_hex", &ComputeCreditTx::signer_pubkey_hex),
      field("signature_hex", &ComputeCreditTx::signature_hex));
}

}  // namespace kovra::ledger
