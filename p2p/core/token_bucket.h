#pragma once

#include <chrono>
#include <cstdint>
#include <iterator>
#include <list>
#include <map>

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
template <typename Key>
class KeyedRateLimiter {
 public:
  using TimePoint = RateClock::time_point;
  static constexpr std::size_t kDefaultMaxKeys = 4096;

  explicit KeyedRateLimiter(RateLimit limit, std::size_t max_keys = kDefaultMaxKeys)
      : limit_(limit), max_keys_(max_keys == 0 ? 1 : max_keys) {}
  KeyedRateLimiter(const KeyedRateLimiter&) = delete;
  KeyedRateLimiter& operator=(const KeyedRateLimiter&) = delete;
  KeyedRateLimiter(KeyedRateLimiter&&) noexcept = default;
  KeyedRateLimiter& operator=(KeyedRateLimiter&&) noexcept = default;

  bool try_take(const Key& key, TimePoint now) {
    auto it = buckets_.find(key);
    if (it == buckets_.end()) {
      if (buckets_.size() >= max_keys_) forget(buckets_.find(*recency_.front()));
      it = buckets_.emplace(key, Entry{TokenBucket(limit_, now), {}}).first;
      it->second.recent = recency_.insert(recency_.end(), &it->first);
    } else {
      recency_.splice(recency_.end(), recency_, it->second.recent);
    }
    return it->second.bucket.try_take(now);
  }
  void prune(TimePoint now) {
    for (auto it = buckets_.begin(); it != buckets_.end();) {
      auto next = std::next(it);
      if (it->second.bucket.full(now)) forget(it);
      it = next;
    }
  }
  std::size_t size() const { return buckets_.size(); }
  std::size_t max_keys() const { return max_keys_; }

 private:
  // Keys point into buckets_, whose nodes never move; least recently
  // asked first.
  using Recency = std::list<const Key*>;
  struct Entry {
    TokenBucket bucket;
    typename Recency::iterator recent;
  };
  using Table = std::map<Key, Entry>;

  void forget(typename Table::iterator it) {
    recency_.erase(it->second.recent);
    buckets_.erase(it);
  }

  RateLimit limit_;
  std::size_t max_keys_;
  Table buckets_;
  Recency recency_;
};

}  // namespace kovra::p2p
