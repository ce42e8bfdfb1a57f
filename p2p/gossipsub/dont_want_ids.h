#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_set>
#include <utility>

#include "p2p/gossipsub/peer_state_limits.h"

namespace kovra::p2p::gossipsub {

// The message ids one peer asked us not to send (IDONTWANT), each for ttl
// after it came, with the bytes they take: the router holds every peer to
// a share of its memory by these bytes, not only by their count.
class DontWantIds {
 public:
  explicit DontWantIds(std::uint64_t ttl_ms = 0) : ttl_ms_(ttl_ms) {}
  // The expiry order points into the set's nodes, which a move keeps.
  DontWantIds(const DontWantIds&) = delete;
  DontWantIds& operator=(const DontWantIds&) = delete;
  DontWantIds(DontWantIds&&) = default;
  DontWantIds& operator=(DontWantIds&&) = default;

  // What keeping id costs, as bytes() counts it.
  static std::size_t cost(const std::string& id) { return id.size() + kEntryOverhead; }

  // False when id is already held (its expiry stays).
  bool insert(const std::string& id, std::uint64_t now_ms) {
    auto [it, added] = ids_.insert(id);
    if (!added) return false;
    order_.emplace_back(now_ms + ttl_ms_, &*it);
    bytes_ += cost(id);
    return true;
  }
  bool contains(const std::string& id) const { return ids_.count(id) != 0; }
  std::size_t size() const { return ids_.size(); }
  std::size_t bytes() const { return bytes_; }

  // Forgets the ids whose time is up; returns the bytes given back.
  std::size_t expire(std::uint64_t now_ms) {
    std::size_t freed = 0;
    while (!order_.empty() && order_.front().first <= now_ms) {
      auto it = ids_.find(*order_.front().second);
      freed += cost(*it);
      ids_.erase(it);
      order_.pop_front();
    }
    bytes_ -= freed;
    return freed;
  }

 private:
  std::uint64_t ttl_ms_;
  std::unordered_set<std::string> ids_;
  std::deque<std::pair<std::uint64_t, const std::string*>> order_;
  std::size_t bytes_ = 0;
};

}  // namespace kovra::p2p::gossipsub
