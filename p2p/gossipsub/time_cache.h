#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <utility>

namespace kovra::p2p::gossipsub {

// A set of ids that forgets each id ttl after it was first inserted.
// Expiry happens lazily in expire(), which the heartbeat calls.
class TimeCache {
 public:
  explicit TimeCache(std::uint64_t ttl_ms) : ttl_ms_(ttl_ms) {}

  // False when id is already present (its expiry is not extended).
  bool insert(const std::string& id, std::uint64_t now_ms) {
    if (!expiry_.emplace(id, now_ms + ttl_ms_).second) return false;
    order_.emplace_back(now_ms + ttl_ms_, id);
    return true;
  }
  bool contains(const std::string& id) const { return expiry_.count(id) != 0; }
  std::size_t size() const { return expiry_.size(); }

  void expire(std::uint64_t now_ms) {
    while (!order_.empty() && order_.front().first <= now_ms) {
      expiry_.erase(order_.front().second);
      order_.pop_front();
    }
  }

 private:
  std::uint64_t ttl_ms_;
  std::unordered_map<std::string, std::uint64_t> expiry_;
  std::deque<std::pair<std::uint64_t, std::string>> order_;
};

}  // namespace kovra::p2p::gossipsub
