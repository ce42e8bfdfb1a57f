#include "p2p/gossipsub/digest_cache.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace kovra::p2p::gossipsub {
namespace {

constexpr std::uint64_t kSeqMask = (std::uint64_t{1} << 31) - 1;
constexpr std::size_t kMinSlots = 16;
constexpr std::uint64_t kBucketsPerTtl = 60;
constexpr std::size_t kMinRing = 64;

}  // namespace

template <typename T>
void DigestCache::Ring<T>::push_back(const T& v, std::size_t limit) {
  if (size_ == capacity_) reallocate(std::min(limit, std::max(kMinRing, capacity_ * 2)));
  cells_[wrap(first_ + size_)] = v;
  ++size_;
}

template <typename T>
void DigestCache::Ring<T>::pop_front() {
  first_ = wrap(first_ + 1);
  --size_;
}

template <typename T>
void DigestCache::Ring<T>::fit() {
  if (size_ == 0) {
    cells_.reset();
    capacity_ = first_ = 0;
  } else if (capacity_ > kMinRing && size_ * 4 <= capacity_) {
    reallocate(std::max(kMinRing, size_ * 2));
  }
}

template <typename T>
void DigestCache::Ring<T>::reallocate(std::size_t capacity) {
  // Left uninitialised: cells past size_ are written before they are read,
  // and a ring of a million digests should not touch its pages up front.
  auto next = std::make_unique_for_overwrite<T[]>(capacity);
  for (std::size_t i = 0; i < size_; ++i) next[i] = (*this)[i];
  cells_ = std::move(next);
  capacity_ = capacity;
  first_ = 0;
}

DigestCache::DigestCache(std::uint64_t ttl_ms, std::size_t max_entries)
    : ttl_ms_(ttl_ms),
      bucket_ms_(std::max<std::uint64_t>(1, ttl_ms / kBucketsPerTtl)),
      // Positions are kept in 31 bits.
      max_entries_(std::clamp<std::size_t>(max_entries, 1, kSeqMask / 2)),
      slots_(kMinSlots, 0) {}

std::size_t DigestCache::home(const Digest& d) const {
  // The digest is a keyed hash already: any 8 of its bytes are uniform.
  std::uint64_t h;
  std::memcpy(&h, d.data(), sizeof h);
  return static_cast<std::size_t>(h) & (slots_.size() - 1);
}

const Digest& DigestCache::at_slot(std::size_t slot) const {
  const std::uint64_t seq = slots_[slot] - 1;
  return order_[static_cast<std::size_t>((seq - (head_ & kSeqMask)) & kSeqMask)];
}

std::size_t DigestCache::find(const Digest& d) const {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = home(d);; i = (i + 1) & mask) {
    if (slots_[i] == 0) return kNone;
    if (at_slot(i) == d) return i;
  }
}

bool DigestCache::contains(const Digest& d) const { return find(d) != kNone; }

void DigestCache::place(std::uint64_t seq) {
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = home(order_[static_cast<std::size_t>(seq - head_)]);
  while (slots_[i] != 0) i = (i + 1) & mask;
  slots_[i] = static_cast<std::uint32_t>((seq & kSeqMask) + 1);
}

void DigestCache::erase_slot(std::size_t slot) {
  // Linear probing without tombstones: later members of the probe run move
  // back into the hole unless their home lies after it.
  const std::size_t mask = slots_.size() - 1;
  std::size_t hole = slot;
  slots_[hole] = 0;
  for (std::size_t j = (hole + 1) & mask; slots_[j] != 0; j = (j + 1) & mask) {
    const std::size_t k = home(at_slot(j));
    const bool stays = hole <= j ? (hole < k && k <= j) : (hole < k || k <= j);
    if (stays) continue;
    slots_[hole] = slots_[j];
    slots_[j] = 0;
    hole = j;
  }
}

void DigestCache::drop_oldest() {
  erase_slot(find(order_.front()));
  order_.pop_front();
  ++head_;
  while (!buckets_.empty() && buckets_.front().end <= head_) buckets_.pop_front();
}

void DigestCache::rebuild(std::size_t capacity) {
  std::vector<std::uint32_t>(capacity, 0).swap(slots_);
  for (std::uint64_t k = 0; k < order_.size(); ++k) place(head_ + k);
}

bool DigestCache::insert(const Digest& d, std::uint64_t now_ms) {
  if (contains(d)) return false;
  if (order_.size() >= max_entries_) drop_oldest();
  // At most half full, so that probe runs stay short.
  if ((order_.size() + 1) * 2 > slots_.size()) rebuild(slots_.size() * 2);
  order_.push_back(d, max_entries_);
  const std::uint64_t seq = head_ + order_.size() - 1;
  place(seq);
  if (buckets_.empty() || now_ms >= buckets_.back().first_ms + bucket_ms_) {
    // Each bucket holds an entry, so there are never more than entries.
    buckets_.push_back(Bucket{now_ms, now_ms, seq + 1}, max_entries_);
  } else {
    buckets_.back().last_ms = std::max(buckets_.back().last_ms, now_ms);
    buckets_.back().end = seq + 1;
  }
  return true;
}

void DigestCache::expire(std::uint64_t now_ms) {
  while (!buckets_.empty() && buckets_.front().last_ms + ttl_ms_ <= now_ms) {
    const std::uint64_t end = buckets_.front().end;
    buckets_.pop_front();
    while (head_ < end) drop_oldest();
  }
  // Hand the table back once a flood has passed.
  if (slots_.size() > kMinSlots && order_.size() * 8 < slots_.size()) {
    rebuild(std::max(kMinSlots, std::bit_ceil(order_.size() * 4)));
  }
  order_.fit();
  buckets_.fit();
}

std::size_t DigestCache::memory_bytes() const {
  return slots_.capacity() * sizeof(std::uint32_t) + order_.capacity() * sizeof(Digest) +
         buckets_.capacity() * sizeof(Bucket);
}

}  // namespace kovra::p2p::gossipsub
