/*
 * Keeps a map of backoffs, ordered by peer and then topic, in step with two sets ordered by end
 * time. The sets point at the map's keys, which stay put until erased, so an entry must leave the
 * sets before it leaves the map. Expiry and the cap on departed peers both take from the front of
 * a set.
 */
#include "p2p/gossipsub/topic_backoff.h"

namespace kovra::p2p::gossipsub {

void TopicBackoff::set(const std::string& topic, const PeerId& peer, std::uint64_t until_ms) {
  auto [it, added] = entries_.try_emplace(Key{peer, topic});
  Entry& e = it->second;
  if (!added) {
    if (until_ms <= e.until_ms) return;
    // The end time is part of the set's key, so the old pair must go before until_ms changes.
    by_end_.erase({e.until_ms, &it->first});
    if (e.departed) departed_.erase({e.until_ms, &it->first});
  }
  e.until_ms = until_ms;
  by_end_.insert({e.until_ms, &it->first});
  if (e.departed) departed_.insert({e.until_ms, &it->first});
}

bool TopicBackoff::active(const std::string& topic, const PeerId& peer, std::uint64_t now_ms,
                          std::uint64_t slack_ms) const {
  auto it = entries_.find(Key{peer, topic});
  // With an end of 1000 and a slack of 100 this holds at 1099 and not at 1100, when expire would
  // drop the entry.
  return it != entries_.end() && it->second.until_ms + slack_ms > now_ms;
}

void TopicBackoff::expire(std::uint64_t now_ms, std::uint64_t slack_ms) {
  while (!by_end_.empty() && by_end_.begin()->first + slack_ms <= now_ms) {
    erase(entries_.find(*by_end_.begin()->second));
  }
}

void TopicBackoff::peer_returned(const PeerId& peer) {
  // The empty string sorts before other topics, so this finds the peer's first entry.
  for (auto it = entries_.lower_bound({peer, std::string()});
       it != entries_.end() && it->first.first == peer; ++it) {
    if (!it->second.departed) continue;
    departed_.erase({it->second.until_ms, &it->first});
    it->second.departed = false;
  }
}

TopicBackoff::Entries::iterator TopicBackoff::erase(Entries::iterator it) {
  by_end_.erase({it->second.until_ms, &it->first});
  if (it->second.departed) departed_.erase({it->second.until_ms, &it->first});
  return entries_.erase(it);
}

void TopicBackoff::mark_departed(Entries::iterator it) {
  if (it->second.departed) return;
  it->second.departed = true;
  departed_.insert({it->second.until_ms, &it->first});
}

}  // namespace kovra::p2p::gossipsub
