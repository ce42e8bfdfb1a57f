#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/int128.h"

namespace kovra::node {

// The last nonce accepted from each signer of the signed control routes,
// kept for a bounded number of signers: anyone can make keys for nothing,
// so the table cannot hold every signer it ever admitted.
//
// A signer in the table is admitted when its nonce is above the last one
// accepted from it (so 0 never is, and the top u64 ends the sequence);
// the stamp plays no part beyond the one bound below.
//
// When the table is full, a new signer takes the place of the signer used
// longest ago. What the forgotten signer had admitted must stay refused, so
// the table keeps one watermark: the newest stamp among all admitted
// envelopes of forgotten signers. A signer not in the table is admitted
// only with a stamp above it. A replay of a forgotten signer's envelope
// carries a stamp at or below the watermark and is refused; an honest
// newcomer stamps its envelope with its own clock, above it.
//
// A forgotten signer may come back with a new sequence that starts lower
// than its old one; its old envelopes must not then pass by their nonces.
// So a signer that comes in after the watermark was first set carries the
// watermark of that moment as its floor, and an envelope of it stamped at
// or below its floor is refused: every envelope it had admitted before
// lies there. A signer in the table since before any signer was forgotten
// has no floor. Honest signers, whose stamps follow their clock, never
// meet their floor.
//
// For that the watermark must stay behind the clock, so a signer whose
// newest stamp is still ahead of the clock is never forgotten; and so that
// such signers cannot fill the table for long, no envelope is admitted
// with a stamp more than kMaxAheadMs ahead of the clock. Were every signer
// in the table still ahead of the clock (a flood of more than capacity
// signers within kMaxAheadMs), a newcomer stamped no later than the clock
// is admitted without an entry, its stamp raising the watermark, and one
// stamped ahead is refused.
//
// Signer texts are compared byte for byte (letter case matters); only
// texts of at most 64 bytes (a verified key is 64 hex digits) are kept,
// a longer one is refused. Lookups go through an open-addressing index
// with a keyed hash, so chosen keys cannot pile up in one run of slots.
// Not synchronised: the owner holds a lock around each call.
class SignerNonceTable {
 public:
  static constexpr std::size_t kDefaultCapacity = 131072;
  static constexpr u128 kMaxAheadMs = 5000;
  static constexpr std::size_t kMaxSignerBytes = 64;

  explicit SignerNonceTable(std::size_t capacity = kDefaultCapacity);

  // True: admitted, and `nonce` is now the signer's last one. False: the
  // table is unchanged.
  bool check_and_record(std::string_view signer, uint64_t nonce, u128 timestamp_ms, u128 now_ms);

  std::optional<uint64_t> last_nonce(std::string_view signer) const;
  std::size_t size() const { return entries_.size(); }
  std::size_t capacity() const { return capacity_; }
  // None until a signer has been forgotten or admitted without an entry.
  std::optional<u128> watermark() const { return watermark_; }
  // What one signer costs when the table is full: its entry and its share
  // of the index.
  std::size_t bytes_per_signer() const;

 private:
  static constexpr uint32_t kNone = UINT32_MAX;
  static constexpr std::size_t kNoSlot = SIZE_MAX;
  struct Entry {
    std::array<char, kMaxSignerBytes> key;
    uint8_t key_len;
    bool has_floor;
    uint32_t hash;
    uint64_t nonce;
    // The watermark when it came in: its envelopes from before lie at or
    // below it.
    uint64_t floor_stamp_ms;
    // Newest stamp of this signer's admitted envelopes since it came in;
    // at most kMaxAheadMs past an arrival, so it fits.
    uint64_t newest_stamp_ms;
    uint32_t older, newer;  // the use order, kNone at either end
    std::string_view text() const { return {key.data(), key_len}; }
  };

  uint32_t hash_of(std::string_view signer) const;
  // The index slot holding the signer, or kNoSlot.
  std::size_t find_slot(std::string_view signer, uint32_t hash) const;
  void insert_slot(uint32_t entry, uint32_t hash);
  void erase_slot(std::size_t slot);
  void unlink(uint32_t entry);
  void link_newest(uint32_t entry);
  void raise_watermark(u128 stamp);

  std::size_t capacity_;
  std::array<unsigned char, 16> hash_key_;
  std::vector<Entry> entries_;
  std::vector<uint32_t> slots_;  // entry index + 1; 0 is empty
  std::size_t mask_;
  uint32_t newest_ = kNone, oldest_ = kNone;
  std::optional<u128> watermark_;
};

}  // namespace kovra::node
