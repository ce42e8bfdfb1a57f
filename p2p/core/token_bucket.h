#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include <boost/unordered/unordered_flat_set.hpp>

namespace kovra::p2p {

using RateClock = std::chrono::steady_clock;

// A bucket of `capacity` tokens that gains one token every `refill_every`.
struct RateLimit {
  std::uint32_t capacity = 0;
  RateClock::duration refill_every{};
};

// One source's tokens. It starts full; whole refill periods that have
// passed are credited when it is next asked, so no timer is needed.
class TokenBucket {
 public:
  using TimePoint = RateClock::time_point;

  TokenBucket(RateLimit limit, TimePoint now) : limit_(limit), tokens_(limit.capacity), last_(now) {}

  // Takes one token if there is one.
  bool try_take(TimePoint now) {
    refill(now);
    if (tokens_ == 0) return false;
    --tokens_;
    return true;
  }
  // Full again: the bucket is then no different from a new one.
  bool full(TimePoint now) {
    refill(now);
    return tokens_ >= limit_.capacity;
  }

 private:
  void refill(TimePoint now) {
    if (now <= last_ || limit_.refill_every <= RateClock::duration::zero()) return;
    const auto periods = static_cast<std::uint64_t>((now - last_) / limit_.refill_every);
    if (periods == 0) return;
    if (tokens_ + periods >= limit_.capacity) {
      tokens_ = limit_.capacity;
      last_ = now;
    } else {
      tokens_ += static_cast<std::uint32_t>(periods);
      last_ += limit_.refill_every * static_cast<RateClock::rep>(periods);
    }
  }

  RateLimit limit_;
  std::uint32_t tokens_;
  TimePoint last_;
};

// One bucket per key (a peer, an IP address), and at most max_keys of
// them: a remote has as many peer ids as it likes, so the table itself
// must not grow with them. When a new key finds the table full, the bucket
// asked least recently gives way, and its key starts afresh with a full
// bucket the next time. Where sources can be made up cheaply (peer ids),
// a limit by something they cannot make up (the IP address) has to stand
// beside it. Buckets that have filled up again are the same as new ones
// and are dropped by prune().
//
// A flood of made-up keys must not leave a node per key scattered through
// the heap after it: the buckets sit in one array, in a doubly linked
// order of recency by position, found through a flat table of their
// positions; both shrink once a prune leaves them mostly empty.
template <typename Key, typename Hash = std::hash<Key>>
class KeyedRateLimiter {
 public:
  using TimePoint = RateClock::time_point;
  static constexpr std::size_t kDefaultMaxKeys = 4096;

  explicit KeyedRateLimiter(RateLimit limit, std::size_t max_keys = kDefaultMaxKeys)
      : limit_(limit),
        max_keys_(std::clamp<std::size_t>(max_keys, 1, kNone - 1)),
        index_(0, Positions{&slots_}, Same{&slots_}) {}
  // The table's hash and equality point at slots_.
  KeyedRateLimiter(const KeyedRateLimiter&) = delete;
  KeyedRateLimiter& operator=(const KeyedRateLimiter&) = delete;

  bool try_take(const Key& key, TimePoint now) {
    std::uint32_t at;
    if (auto it = index_.find(key); it != index_.end()) {
      at = *it;
      unlink(at);
    } else {
      if (slots_.size() >= max_keys_) forget(oldest_);
      at = static_cast<std::uint32_t>(slots_.size());
      slots_.push_back(Slot{key, TokenBucket(limit_, now)});
      index_.insert(at);
    }
    link_newest(at);
    return slots_[at].bucket.try_take(now);
  }
  void prune(TimePoint now) {
    // From the back: the bucket moved into a freed position was checked.
    for (std::size_t i = slots_.size(); i-- > 0;) {
      if (slots_[i].bucket.full(now)) forget(static_cast<std::uint32_t>(i));
    }
    if (slots_.size() < slots_.capacity() / 4) {
      slots_.shrink_to_fit();
      index_.rehash(0);
    }
  }
  std::size_t size() const { return slots_.size(); }
  std::size_t max_keys() const { return max_keys_; }

 private:
  static constexpr std::uint32_t kNone = UINT32_MAX;
  struct Slot {
    Key key;
    TokenBucket bucket;
    std::uint32_t older = kNone;
    std::uint32_t newer = kNone;
  };
  // The table holds positions in slots_ and finds them by their keys.
  struct Positions {
    using is_transparent = void;
    const std::vector<Slot>* slots;
    std::size_t operator()(std::uint32_t at) const { return Hash()((*slots)[at].key); }
    std::size_t operator()(const Key& k) const { return Hash()(k); }
  };
  struct Same {
    using is_transparent = void;
    const std::vector<Slot>* slots;
    bool operator()(std::uint32_t a, std::uint32_t b) const { return a == b; }
    bool operator()(const Key& k, std::uint32_t at) const { return (*slots)[at].key == k; }
    bool operator()(std::uint32_t at, const Key& k) const { return (*slots)[at].key == k; }
  };
  using Index = boost::unordered_flat_set<std::uint32_t, Positions, Same>;

  void unlink(std::uint32_t at) {
    Slot& s = slots_[at];
    (s.older == kNone ? oldest_ : slots_[s.older].newer) = s.newer;
    (s.newer == kNone ? newest_ : slots_[s.newer].older) = s.older;
    s.older = s.newer = kNone;
  }
  void link_newest(std::uint32_t at) {
    slots_[at].older = newest_;
    (newest_ == kNone ? oldest_ : slots_[newest_].newer) = at;
    newest_ = at;
  }
  // Drops the bucket at `at` and moves the last one into its place.
  void forget(std::uint32_t at) {
    index_.erase(at);
    unlink(at);
    const auto last = static_cast<std::uint32_t>(slots_.size() - 1);
    if (at != last) {
      index_.erase(last);
      slots_[at] = std::move(slots_[last]);
      Slot& s = slots_[at];
      (s.older == kNone ? oldest_ : slots_[s.older].newer) = at;
      (s.newer == kNone ? newest_ : slots_[s.newer].older) = at;
      index_.insert(at);
    }
    slots_.pop_back();
  }

  RateLimit limit_;
  std::size_t max_keys_;
  std::vector<Slot> slots_;
  Index index_;
  // Least and most recently asked.
  std::uint32_t oldest_ = kNone;
  std::uint32_t newest_ = kNone;
};

}  // namespace kovra::p2p
