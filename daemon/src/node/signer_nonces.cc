#include "node/signer_nonces.h"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace kovra::node {

SignerNonceTable::SignerNonceTable(std::size_t capacity) : capacity_(std::clamp<std::size_t>(capacity, 1, kNone - 1)) {
  if (sodium_init() < 0) std::abort();
  randombytes_buf(hash_key_.data(), hash_key_.size());
  // The entries' room is taken once (pages are only touched as signers
  // come), so the table never holds twice its size while growing.
  entries_.reserve(capacity_);
  // At most half full: short probe runs.
  std::size_t slots = 8;
  while (slots < 2 * capacity_) slots *= 2;
  slots_.assign(slots, 0);
  mask_ = slots - 1;
}

std::size_t SignerNonceTable::bytes_per_signer() const {
  return sizeof(Entry) + (slots_.size() * sizeof(uint32_t) + capacity_ - 1) / capacity_;
}

uint32_t SignerNonceTable::hash_of(std::string_view signer) const {
  unsigned char out[crypto_shorthash_BYTES];
  crypto_shorthash(out, reinterpret_cast<const unsigned char*>(signer.data()), signer.size(), hash_key_.data());
  uint32_t h;
  std::memcpy(&h, out, sizeof h);
  return h;
}

std::size_t SignerNonceTable::find_slot(std::string_view signer, uint32_t hash) const {
  for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
    const uint32_t at = slots_[i];
    if (at == 0) return kNoSlot;
    const Entry& e = entries_[at - 1];
    if (e.hash == hash && e.text() == signer) return i;
  }
}

void SignerNonceTable::insert_slot(uint32_t entry, uint32_t hash) {
  std::size_t i = hash & mask_;
  while (slots_[i] != 0) i = (i + 1) & mask_;
  slots_[i] = entry + 1;
}

// Backward-shift deletion: later members of the run move up into the gap
// unless that would put them before their home slot, so no tombstones pile up.
void SignerNonceTable::erase_slot(std::size_t gap) {
  for (std::size_t j = (gap + 1) & mask_; slots_[j] != 0; j = (j + 1) & mask_) {
    const std::size_t home = entries_[slots_[j] - 1].hash & mask_;
    if (((j - home) & mask_) >= ((j - gap) & mask_)) {
      slots_[gap] = slots_[j];
      gap = j;
    }
  }
  slots_[gap] = 0;
}

void SignerNonceTable::unlink(uint32_t entry) {
  Entry& e = entries_[entry];
  (e.older == kNone ? oldest_ : entries_[e.older].newer) = e.newer;
  (e.newer == kNone ? newest_ : entries_[e.newer].older) = e.older;
}

void SignerNonceTable::link_newest(uint32_t entry) {
  Entry& e = entries_[entry];
  e.older = newest_;
  e.newer = kNone;
  (newest_ == kNone ? oldest_ : entries_[newest_].newer) = entry;
  newest_ = entry;
}

void SignerNonceTable::raise_watermark(u128 stamp) {
  if (!watermark_ || *watermark_ < stamp) watermark_ = stamp;
}

bool SignerNonceTable::check_and_record(std::string_view signer, uint64_t nonce, u128 timestamp_ms, u128 now_ms) {
  if (signer.size() > kMaxSignerBytes) return false;
  if (timestamp_ms > now_ms + kMaxAheadMs) return false;
  const uint32_t hash = hash_of(signer);
  const std::size_t slot = find_slot(signer, hash);
  if (slot != kNoSlot) {
    const uint32_t at = slots_[slot] - 1;
    Entry& e = entries_[at];
    if (nonce <= e.nonce) return false;
    if (e.has_floor && timestamp_ms <= e.floor_stamp_ms) return false;
    e.nonce = nonce;
    e.newest_stamp_ms = std::max(e.newest_stamp_ms, static_cast<uint64_t>(timestamp_ms));
    unlink(at);
    link_newest(at);
    return true;
  }

  if (nonce == 0) return false;
  if (watermark_ && timestamp_ms <= *watermark_) return false;
  // What this signer may have had admitted before lies at or below the
  // watermark as it stands now.
  const std::optional<u128> floor = watermark_;
  uint32_t at;
  if (entries_.size() < capacity_) {
    at = static_cast<uint32_t>(entries_.size());
    entries_.emplace_back();
  } else {
    at = oldest_;
    Entry& old = entries_[at];
    if (old.newest_stamp_ms > now_ms) {
      // Forgetting it would lift the watermark past the clock and shut out
      // the honest newcomers; only one stamped by now can be let in.
      if (timestamp_ms > now_ms) return false;
      raise_watermark(timestamp_ms);
      return true;
    }
    raise_watermark(old.newest_stamp_ms);
    erase_slot(find_slot(old.text(), old.hash));
    unlink(at);
  }
  Entry& e = entries_[at];
  std::copy(signer.begin(), signer.end(), e.key.begin());
  e.key_len = static_cast<uint8_t>(signer.size());
  e.has_floor = floor.has_value();
  e.floor_stamp_ms = floor ? static_cast<uint64_t>(*floor) : 0;
  e.hash = hash;
  e.nonce = nonce;
  e.newest_stamp_ms = static_cast<uint64_t>(timestamp_ms);
  insert_slot(at, hash);
  link_newest(at);
  return true;
}

std::optional<uint64_t> SignerNonceTable::last_nonce(std::string_view signer) const {
  if (signer.size() > kMaxSignerBytes) return std::nullopt;
  const std::size_t slot = find_slot(signer, hash_of(signer));
  if (slot == kNoSlot) return std::nullopt;
  return entries_[slots_[slot] - 1].nonce;
}

}  // namespace kovra::node
