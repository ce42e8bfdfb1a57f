#pragma once

// Helpers shared by the ledger's tests: fixed keys and signed payments.

#include <cstdint>
#include <string>

#include "core/ed25519.h"
#include "core/hex.h"
#include "ledger/state/credit_tx.h"

namespace kovra::ledger::testing {

// The seeds of RFC 8032 tests 1 and 2.
inline ed25519::Seed seed_a() {
  auto b = *hex_decode("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  ed25519::Seed s;
  std::copy(b.begin(), b.end(), s.begin());
  return s;
}
inline ed25519::Seed seed_b() {
  auto b = *hex_decode("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb");
  ed25519::Seed s;
  std::copy(b.begin(), b.end(), s.begin());
  return s;
}
inline std::string wallet_of(const ed25519::Seed& seed) {
  return wallet_address(ed25519::public_key_from_seed(seed));
}

// A signed payment from the seed's own wallet.
inline ComputeCreditTx pay(const ed25519::Seed& seed, const std::string& to, std::int64_t amount,
                           std::uint64_t nonce, const std::string& request_id = "req",
                           u128 created_at_ms = 1700000000000) {
  return ComputeCreditTx::new_signed(seed, wallet_of(seed), to, amount, request_id, "step", nonce,
                                     created_at_ms)
      .value();
}

// Re-signs a transaction after a test changed its fields.
inline ComputeCreditTx resign(const ed25519::Seed& seed, ComputeCreditTx tx) {
  tx.signature_hex = hex_encode(ed25519::sign(seed, ComputeCreditTx::signing_message(tx)));
  return tx;
}

}  // namespace kovra::ledger::testing
