/*
 * Builds payments and signs them with an Ed25519 seed. The signed text has no escaping, so a '|'
 * inside a field would blur where one field ends and the next begins. new_signed therefore tests
 * the texts before it signs, and LedgerState::validate_tx repeats the test before it verifies a
 * signature over the same text.
 */
#include "ledger/state/credit_tx.h"

#include "core/hex.h"

namespace kovra::ledger {

std::string ComputeCreditTx::signing_message(const ComputeCreditTx& tx) {
  std::string m;
  m.reserve(tx.tx_id.size() + tx.from_wallet.size() + tx.to_wallet.size() +
            tx.request_id.size() + tx.step_id.size() + tx.signer_pubkey_hex.size() + 80);
  m += tx.tx_id;
  m += '|';
  m += tx.from_wallet;
  m += '|';
  m += tx.to_wallet;
  m += '|';
  m += std::to_string(tx.amount);
  m += '|';
  m += tx.request_id;
  m += '|';
  m += tx.step_id;
  m += '|';
  m += std::to_string(tx.nonce);
  m += '|';
  m += u128_to_string(tx.created_at_ms);
  m += '|';
  m += tx.signer_pubkey_hex;
  return m;
}

bool has_pipe_in_signed_field(const ComputeCreditTx& tx) {
  // The numbers print as digits and a minus sign at most, so the texts alone need the search.
  // signature_hex is left out because it is not part of the signed text.
  for (const std::string* text : {&tx.tx_id, &tx.from_wallet, &tx.to_wallet, &tx.request_id,
                                  &tx.step_id, &tx.signer_pubkey_hex}) {
    if (text->find('|') != std::string::npos) return true;
  }
  return false;
}

std::string wallet_address(const ed25519::PublicKey& key) { return hex_encode(key); }

Result<ComputeCreditTx> ComputeCreditTx::new_signed(const ed25519::Seed& key,
                                                    std::string from_wallet,
                                                    std::string to_wallet, std::int64_t amount,
                                                    std::string request_id, std::string step_id,
                                                    std::uint64_t nonce, u128 created_at_ms) {
  ComputeCreditTx tx;
  // Must come before request_id is moved into the transaction below.
  tx.tx_id = "tx-" + request_id + "-" + std::to_string(nonce);
  tx.from_wallet = std::move(from_wallet);
  tx.to_wallet = std::move(to_wallet);
  tx.amount = amount;
  tx.request_id = std::move(request_id);
  tx.step_id = std::move(step_id);
  tx.nonce = nonce;
  tx.created_at_ms = created_at_ms;
  tx.signer_pubkey_hex = wallet_address(ed25519::public_key_from_seed(key));
  // Runs once tx_id and the signer are set, as both are signed texts, and before the seed is used.
  if (has_pipe_in_signed_field(tx)) return Error(std::string(kFieldContainsPipe));
  tx.signature_hex = hex_encode(ed25519::sign(key, signing_message(tx)));
  return tx;
}

}  // namespace kovra::ledger
