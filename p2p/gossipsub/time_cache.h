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
  // The expiry order points into the map, so a copy would point into the
  // original; moving keeps the nodes and with them the pointers.
  TimeCache(const TimeCache&) = delete;
  TimeCache& operator=(const TimeCache&) = delete;
  TimeCache(TimeCache&&) = default;
  TimeCache& operator=(TimeCache&&) = default;

  // False when id is already present (its expiry is not extended).
  bool insert(const std::string& id, std::uint64_t now_ms) {
    auto [it, added] = expiry_.emplace(id, now_ms + ttl_ms_);
    if (!added) return false;
    // The id is stored once, as the map's key: map nodes never move, so the
    // expiry order can point at it. Busy routers insert thousands a second.
    order_.emplace_back(now_ms + ttl_ms_, &it->first);
    return true;
  }
  bool contains(const std::string& id) const { return expiry_.count(id) != 0; }
  std::size_t size() const { return expiry_.size(); }

  void expire(std::uint64_t now_ms) {
    while (!order_.empty() && order_.front().first <= now_ms) {
      expiry_.erase(expiry_.find(*order_.front().second));
      order_.pop_front();
    }
  }

 private:
  std::uint64_t ttl_ms_;
  std::unordered_map<std::string, std::uint64_t> expiry_;
  std::deque<std::pair<std::uint64_t, const std::string*>> order_;
};

}  // namespace kovra::p2p::gossipsub
