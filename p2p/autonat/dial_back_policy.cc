/*
 * Answers the server's two questions about a dial request: may it be served now, and which
 * addresses may be dialled. admit keeps the admission times of the current period, in all and per
 * peer; plan changes nothing and does not look at those limits, so a caller has to ask admit
 * separately. plan first judges the request as a whole by its connection, then filters its
 * addresses one by one.
 */
#include "p2p/autonat/dial_back_policy.h"

#include <algorithm>

#include "p2p/core/ip_scope.h"

namespace kovra::p2p::autonat {

namespace {

DialResponse refusal(ResponseStatus status, std::string text) { return DialResponse{status, std::move(text), {}}; }

}  // namespace

bool DialBackPolicy::admit(const PeerId& requester, Instant now) {
  auto expired = [&](Instant t) { return now - t >= config_.throttle_period; };
  while (!recent_.empty() && expired(recent_.front())) recent_.pop_front();
  // Peers with nothing recent are forgotten, so the map holds at most the
  // requests admitted within one period.
  for (auto it = recent_by_peer_.begin(); it != recent_by_peer_.end();) {
    while (!it->second.empty() && expired(it->second.front())) it->second.pop_front();
    it = it->second.empty() ? recent_by_peer_.erase(it) : std::next(it);
  }
  std::deque<Instant>* mine = nullptr;
  if (auto it = recent_by_peer_.find(requester); it != recent_by_peer_.end()) mine = &it->second;
  // Both limits are checked before anything is recorded, so a refused request does not prolong the
  // peer's wait.
  if (recent_.size() >= config_.max_requests_global) return false;
  if (mine != nullptr && mine->size() >= config_.max_requests_per_peer) return false;
  recent_.push_back(now);
  recent_by_peer_[requester].push_back(now);
  return true;
}

DialBackPolicy::Plan DialBackPolicy::plan(const DialRequest& request, const PeerId& connection_peer,
                                          const Multiaddr& observed,
                                          const std::function<bool(const Multiaddr&)>& can_dial) const {
  if (is_relayed(observed)) return refusal(ResponseStatus::kDialRefused, "request over a relayed connection");
  if (request.peer != connection_peer) return refusal(ResponseStatus::kBadRequest, "peer id mismatch");
  const std::optional<asio::ip::address> ip = leading_ip(observed);
  if (!ip || !is_global(*ip)) return refusal(ResponseStatus::kDialRefused, "observed address is not global");
  std::vector<Multiaddr> out;
  for (const Multiaddr& a : request.addrs) {
    if (out.size() >= config_.max_dial_addresses) break;
    if (is_relayed(a)) continue;
    if (auto named = a.peer_id(); named && *named != request.peer) continue;
    const std::optional<asio::ip::address> target = leading_ip(a);
    if (!target || *target != *ip) continue;
    // The id is taken off and put back, so that an address listed both with and without it is
    // dialled once.
    Multiaddr bare = a.without_peer_id();
    if (!can_dial(bare)) continue;
    Multiaddr dial = bare.with_peer_id(request.peer);
    if (std::find(out.begin(), out.end(), dial) == out.end()) out.push_back(std::move(dial));
  }
  if (out.empty()) return refusal(ResponseStatus::kDialRefused, "no dialable addresses");
  return out;
}

}  // namespace kovra::p2p::autonat
