#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <map>

namespace kovra::p2p::relay {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

// A bucket of `capacity` tokens that gains one token every `refill_every`.
struct RateLimit {
  std::uint32_t capacity = 0;
  Clock::duration refill_every{};
};

// One source's tokens. It starts full; whole refill periods that have
// passed are credited when it is next asked, so no timer is needed.
class TokenBucket {
 public:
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
    if (now <= last_ || limit_.refill_every <= Clock::duration::zero()) return;
    const auto periods = static_cast<std::uint64_t>((now - last_) / limit_.refill_every);
    if (periods == 0) return;
    if (tokens_ + periods >= limit_.capacity) {
      tokens_ = limit_.capacity;
      last_ = now;
    } else {
      tokens_ += static_cast<std::uint32_t>(periods);
      last_ += limit_.refill_every * static_cast<Clock::rep>(periods);
    }
  }

  RateLimit limit_;
  std::uint32_t tokens_;
  TimePoint last_;
};

// One bucket per key (a peer, an IP address). Buckets that have filled up
// again are dropped by prune(), which bounds memory by the sources that
// were active within one full refill.
template <typename Key>
class KeyedRateLimiter {
 public:
  explicit KeyedRateLimiter(RateLimit limit) : limit_(limit) {}

  bool try_take(const Key& key, TimePoint now) {
    auto it = buckets_.try_emplace(key, limit_, now).first;
    return it->second.try_take(now);
  }
  void prune(TimePoint now) {
    for (auto it = buckets_.begin(); it != buckets_.end();) {
      it = it->second.full(now) ? buckets_.erase(it) : std::next(it);
    }
  }
  std::size_t size() const { return buckets_.size(); }

 private:
  RateLimit limit_;
  std::map<Key, TokenBucket> buckets_;
};

}  // namespace kovra::p2p::relay
