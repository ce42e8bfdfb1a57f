/*
 * Checks transactions against the ledger and folds accepted ones into it. submit_tx runs
 * validate_tx, then looks up the tx_id, then calls apply_tx, the one method here that changes an
 * existing state. apply_tx updates balances, nonces, known ids, log and chain hash together; each
 * chain hash covers the one before, so the order of application shapes all later ones. state_hash
 * condenses height, chain hash and balances, and the remaining methods read from the same members.
 */
#include "ledger/state/ledger_state.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "core/ed25519.h"
#include "core/hex.h"
#include "core/sha256.h"
#include "ledger/state/credit_tx_json.h"

namespace kovra::ledger {
namespace {

// Hex digits only (either case), even length. The decoded bytes land in out.
template <std::size_t N>
bool decode_hex_exact(std::string_view text, std::array<uint8_t, N>& out, bool& is_hex) {
  // is_hex separates the two failures for the caller: false means the text is not hex, true with a
  // false result means the wrong number of bytes.
  auto bytes = hex_decode(text);
  is_hex = bytes.ok();
  if (!is_hex || bytes->size() != N) return false;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return true;
}

// Shifts fix the byte order whatever the host's own is, so nodes hash the same bytes: 258 becomes
// 02 01 and six zero bytes.
void put_le64(uint8_t* out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

LedgerState::LedgerState(LedgerSnapshot snapshot)
    : tx_log_(std::move(snapshot.tx_log)),
      tx_chain_hash_(std::move(snapshot.tx_chain_hash)),
      balances_(std::move(snapshot.balances)),
      seen_(std::move(snapshot.seen)),
      last_nonce_by_signer_(std::move(snapshot.last_nonce_by_signer)) {}

// Changes nothing. The amount and text checks need no cryptography and come first; the nonce is
// compared last, once the signature has tied the transaction to its signer.
Status LedgerState::validate_tx(const ComputeCreditTx& tx) const {
  if (tx.amount < 1) return Error("amount must be positive");
  if (has_pipe_in_signed_field(tx)) return Error(std::string(kFieldContainsPipe));

  ed25519::PublicKey key;
  bool key_hex = false;
  if (!decode_hex_exact(tx.signer_pubkey_hex, key, key_hex)) {
    return Error(key_hex ? "invalid signer pubkey length" : "invalid signer pubkey hex");
  }
  // A small-order key lets anyone "sign" for its wallet; no seed gives one.
  if (ed25519::is_small_order(key)) return Error("invalid verifying key");
  ed25519::Signature sig;
  bool sig_hex = false;
  if (!decode_hex_exact(tx.signature_hex, sig, sig_hex)) {
    // The key's curve check comes before the signature's form.
    if (!ed25519::is_valid_public_key(key)) return Error("invalid verifying key");
    return Error(sig_hex ? "invalid signature length" : "invalid signature hex");
  }
  // The first half of an Ed25519 signature encodes the point R. A small-order R is refused with
  // the same text as a failed verification.
  std::array<uint8_t, 32> r;
  std::copy(sig.begin(), sig.begin() + 32, r.begin());
  if (ed25519::is_small_order(r)) return Error("signature verification failed");
  switch (ed25519::verify(key, ComputeCreditTx::signing_message(tx), sig)) {
    case ed25519::Verdict::kValid:
      break;
    case ed25519::Verdict::kInvalidKey:
      return Error("invalid verifying key");
    case ed25519::Verdict::kBadSignature:
      return Error("signature verification failed");
  }
  // A valid signature shows only who signed; this ties the signer to the wallet being debited. The
  // address is lowercase hex, so the same key in uppercase does not match.
  if (tx.from_wallet != wallet_address(key)) {
    return Error("from_wallet is not the signer's wallet address");
  }
  auto last = last_nonce_by_signer_.find(tx.signer_pubkey_hex);
  if (last != last_nonce_by_signer_.end() && tx.nonce <= last->second) {
    return Error("stale signer nonce");
  }
  return ok_status();
}

// Validation comes before the tx_id lookup, so an exact resend fails as stale: with nonce 4
// applied, 4 <= 4. kAlreadyKnown is left for a known tx_id that arrives with a fresh nonce.
Result<SubmitOutcome> LedgerState::submit_tx(ComputeCreditTx tx) {
  Status valid = validate_tx(tx);
  if (!valid.ok()) return valid.error();
  if (seen_.contains(tx.tx_id)) return SubmitOutcome::kAlreadyKnown;
  apply_tx(std::move(tx));
  return SubmitOutcome::kApplied;
}

void LedgerState::apply_tx(ComputeCreditTx tx) {
  // Two's-complement wrap-around, computed unsigned to stay defined.
  auto add = [](std::int64_t& balance, std::int64_t delta, bool negate) {
    uint64_t b = static_cast<uint64_t>(balance);
    uint64_t d = static_cast<uint64_t>(delta);
    balance = static_cast<std::int64_t>(negate ? b - d : b + d);
  };
  // An unknown wallet starts at 0, so a first payment of 5 leaves the payer at -5 and the payee at
  // 5. The two steps run one after the other, so a payment to oneself nets to zero.
  add(balances_.try_emplace(tx.from_wallet, 0).first->second, tx.amount, true);
  add(balances_.try_emplace(tx.to_wallet, 0).first->second, tx.amount, false);
  last_nonce_by_signer_.insert_or_assign(tx.signer_pubkey_hex, tx.nonce);
  seen_.insert(tx.tx_id);

  // Copies the old hash, because chain_hash returns a view that may point into tx_chain_hash_,
  // which is replaced below. The transaction is serialised before it is moved into the log.
  std::string input(chain_hash());
  append_canonical_json(input, tx);
  tx_chain_hash_ = sha256_hex(input);
  tx_log_.push_back(std::move(tx));
}

std::string_view LedgerState::chain_hash() const {
  return tx_chain_hash_.empty() ? kZeroHash : std::string_view(tx_chain_hash_);
}

// Hashes the height, the chain hash as text, then each wallet's bytes followed by its balance in
// eight bytes. Changing the order or width of any part changes the hash on every ledger.
std::string LedgerState::state_hash() const {
  Sha256 h;
  std::array<uint8_t, 8> height_le;
  put_le64(height_le.data(), height());
  h.update(height_le);
  h.update(chain_hash());
  // Hashing in large pieces keeps the per-call overhead off 100k wallets.
  std::string buf;
  buf.reserve(1 << 16);
  for (const auto& [wallet, balance] : balances_) {
    buf += wallet;
    uint8_t le[8];
    put_le64(le, static_cast<uint64_t>(balance));
    buf.append(reinterpret_cast<const char*>(le), 8);
    // Flushing at 65408 bytes leaves 128 for the next entry, enough for a 64-character address and
    // its balance; a longer name merely grows the buffer. Where the pieces are cut does not affect
    // the digest.
    if (buf.size() >= (1 << 16) - 128) {
      h.update(buf);
      buf.clear();
    }
  }
  // Feeds in what remains since the last flush, possibly nothing.
  h.update(buf);
  return hex_encode(h.finish());
}

LedgerHead LedgerState::head() const {
  return LedgerHead{height(), std::string(chain_hash()), state_hash()};
}

LedgerStats LedgerState::stats() const {
  // The views point into tx_log_, so the set must not outlive this call or a change to the log.
  std::unordered_set<std::string_view> signers;
  for (const ComputeCreditTx& tx : tx_log_) signers.insert(tx.signer_pubkey_hex);
  return LedgerStats{balances_.size(), height(), signers.size(), seen_.size(), head()};
}

// An unknown wallet and one whose balance is zero both give 0.
std::int64_t LedgerState::balance_of(std::string_view wallet) const {
  auto it = balances_.find(wallet);
  return it == balances_.end() ? 0 : it->second;
}

std::optional<ComputeCreditTx> LedgerState::find_tx(std::string_view tx_id) const {
  for (const ComputeCreditTx& tx : tx_log_) {
    if (tx.tx_id == tx_id) return tx;
  }
  return std::nullopt;
}

LedgerRange LedgerState::range(std::uint64_t from_height, std::uint64_t max_items) const {
  LedgerRange page;
  page.from_height = from_height;
  // Heights count from 1 and log indexes from 0; a request from 0 reads like one from 1.
  uint64_t start = from_height == 0 ? 0 : from_height - 1;
  if (start < height() && max_items > 0) {
    // start + max_items may pass 2^64; compare without adding.
    bool more = max_items < height() - start;
    // With height 10, from_height 4 and max_items 3, start is 3 and 3 < 7, so end is 6. The page
    // holds heights 4 to 6, and the next one starts at end_height + 1.
    uint64_t end = more ? start + max_items : height();
    page.txs.assign(tx_log_.begin() + static_cast<std::ptrdiff_t>(start),
                    tx_log_.begin() + static_cast<std::ptrdiff_t>(end));
    page.end_height = end;
    page.has_more = more;
  } else {
    page.end_height = start;
    page.has_more = false;
  }
  return page;
}

LedgerSnapshot LedgerState::snapshot() const {
  // The values follow the member order of LedgerSnapshot, which differs from that of LedgerState.
  // An empty ledger stores the 64 zeros, which read back as the same chain hash.
  return LedgerSnapshot{balances_, tx_log_, seen_, last_nonce_by_signer_, std::string(chain_hash())};
}

std::uint64_t LedgerState::next_credit_nonce(std::string_view signer_pubkey_hex) const {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // Stops at the maximum, where adding 1 would wrap to 0. With height 10 and last nonce 14, the
  // result is max(11, 15) = 15.
  uint64_t next = height() == kMax ? kMax : height() + 1;
  auto it = last_nonce_by_signer_.find(std::string(signer_pubkey_hex));
  if (it != last_nonce_by_signer_.end()) next = std::max(next, it->second == kMax ? kMax : it->second + 1);
  return next;
}

// Must stay the same test as the last one in validate_tx; if it were stricter, the replay would
// skip lines that still have to be applied.
bool LedgerState::certainly_stale(const ComputeCreditTx& tx) const {
  auto it = last_nonce_by_signer_.find(tx.signer_pubkey_hex);
  return it != last_nonce_by_signer_.end() && tx.nonce <= it->second;
}

}  // namespace kovra::ledger
