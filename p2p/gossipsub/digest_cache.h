#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "p2p/gossipsub/keyed_digest.h"

namespace kovra::p2p::gossipsub {

// A set of digests that forgets each one ttl after it was inserted, and
// holds at most max_entries: when full, the oldest go first. Peers decide
// how many distinct messages we see, so every entry is small and the whole
// is bounded: the digests sit in insertion order in a deque and are found
// through a flat open-addressed table of their positions: at most 25
// bytes an entry, with no allocation of its own. Ages are kept per time bucket
// (a sixtieth of ttl), not per entry; an entry lives at least ttl and at
// most ttl plus one bucket.
class DigestCache {
 public:
  DigestCache(std::uint64_t ttl_ms, std::size_t max_entries);

  // False when d is already present (its age is not renewed).
  bool insert(const Digest& d, std::uint64_t now_ms);
  bool contains(const Digest& d) const;
  // Forgets what is older than ttl; the table shrinks after a flood.
  void expire(std::uint64_t now_ms);

  std::size_t size() const { return order_.size(); }
  std::size_t max_entries() const { return max_entries_; }
  // Heap bytes held for the entries, table and buckets.
  std::size_t memory_bytes() const;

 private:
  struct Bucket {
    std::uint64_t first_ms = 0;  // when its first entry came
    std::uint64_t last_ms = 0;   // when its newest entry came
    std::uint64_t end = 0;       // sequence number after its last entry
  };
  static constexpr std::size_t kNone = SIZE_MAX;

  // A queue in one block that doubles when full and halves (or goes) once
  // mostly empty.
  template <typename T>
  class Ring {
   public:
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::size_t capacity() const { return capacity_; }
    const T& operator[](std::size_t i) const { return cells_[wrap(first_ + i)]; }
    T& front() { return cells_[first_]; }
    T& back() { return cells_[wrap(first_ + size_ - 1)]; }
    // Grows to at most limit cells; the caller keeps size() below it.
    void push_back(const T& v, std::size_t limit);
    void pop_front();
    // Gives back what a flood left unused.
    void fit();

   private:
    std::size_t wrap(std::size_t i) const { return i >= capacity_ ? i - capacity_ : i; }
    void reallocate(std::size_t capacity);

    std::unique_ptr<T[]> cells_;
    std::size_t capacity_ = 0;
    std::size_t first_ = 0;
    std::size_t size_ = 0;
  };

  std::size_t home(const Digest& d) const;
  // The table slot that holds d, or kNone.
  std::size_t find(const Digest& d) const;
  const Digest& at_slot(std::size_t slot) const;
  void place(std::uint64_t seq);
  void erase_slot(std::size_t slot);
  void drop_oldest();
  void rebuild(std::size_t capacity);

  std::uint64_t ttl_ms_;
  std::uint64_t bucket_ms_;
  std::size_t max_entries_;
  Ring<Digest> order_;  // oldest first
  std::uint64_t head_ = 0;    // sequence number of order_.front()
  // 0 is empty; otherwise the entry's sequence number modulo 2^31, plus one.
  std::vector<std::uint32_t> slots_;
  Ring<Bucket> buckets_;
};

}  // namespace kovra::p2p::gossipsub
