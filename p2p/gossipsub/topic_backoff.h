#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "p2p/core/peer_id.h"

namespace kovra::p2p::gossipsub {

// Until when a peer must not be grafted on a topic, after either side
// pruned the other. The router records backoffs only for topics the node
// follows (or is leaving), so each peer has at most a handful.
//
// A backoff outlives its peer: one that reconnects inside it must still be
// refused. Those of departed peers are bounded in all; past the bound the
// one ending soonest is forgotten. Expiry costs time in proportion to what
// expires, not to what is kept.
class TopicBackoff {
 public:
  explicit TopicBackoff(std::size_t max_departed) : max_departed_(max_departed) {}
  TopicBackoff(const TopicBackoff&) = delete;
  TopicBackoff& operator=(const TopicBackoff&) = delete;

  // Extends the backoff of peer on topic to until_ms (never shortens it).
  void set(const std::string& topic, const PeerId& peer, std::uint64_t until_ms);
  // True while peer's backoff on topic, plus slack_ms, has not ended.
  bool active(const std::string& topic, const PeerId& peer, std::uint64_t now_ms,
              std::uint64_t slack_ms) const;
  // Forgets every backoff that ended slack_ms or more before now_ms.
  void expire(std::uint64_t now_ms, std::uint64_t slack_ms);

  // peer left: its backoffs on topics for which keep(topic) is false go
  // now, the others stay until they end, counted as departed.
  template <typename Keep>
  void peer_left(const PeerId& peer, Keep keep) {
    for (auto it = entries_.lower_bound({peer, std::string()});
         it != entries_.end() && it->first.first == peer;) {
      if (!keep(it->first.second)) {
        it = erase(it);
        continue;
      }
      mark_departed(it);
      ++it;
    }
    while (departed_.size() > max_departed_) erase(entries_.find(*departed_.begin()->second));
  }
  // peer is back: its remaining backoffs no longer count as departed.
  void peer_returned(const PeerId& peer);

  std::size_t size() const { return entries_.size(); }
  std::size_t departed() const { return departed_.size(); }

 private:
  using Key = std::pair<PeerId, std::string>;
  struct Entry {
    std::uint64_t until_ms = 0;
    bool departed = false;
  };
  using Entries = std::map<Key, Entry>;
  using Order = std::set<std::pair<std::uint64_t, const Key*>>;

  Entries::iterator erase(Entries::iterator it);
  void mark_departed(Entries::iterator it);

  std::size_t max_departed_;
  Entries entries_;
  Order by_end_;     // every entry, soonest end first
  Order departed_;   // entries of departed peers, soonest end first
};

}  // namespace kovra::p2p::gossipsub
