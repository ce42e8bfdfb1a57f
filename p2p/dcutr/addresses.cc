/*
 * Builds the list of addresses to offer a peer by combining listen and observed addresses, then
 * filtering, deduplicating and cutting it to a limit.
 */
#include "p2p/dcutr/addresses.h"

#include <set>

#include "p2p/core/ip_scope.h"

namespace kovra::p2p::dcutr {

bool is_direct_candidate(const Multiaddr& address) { return is_global(address) && !is_relayed(address); }

std::optional<Multiaddr> translate(const Multiaddr& listen, const Multiaddr& observed) {
  if (is_relayed(listen) || is_relayed(observed)) return std::nullopt;
  const auto& l = listen.components();
  const auto& o = observed.components();
  if (l.size() < 2 || o.size() < 2) return std::nullopt;
  if (l[0].protocol != o[0].protocol || l[1].protocol != o[1].protocol) return std::nullopt;
  if (l[0].protocol != Protocol::kIp4 && l[0].protocol != Protocol::kIp6) return std::nullopt;
  std::vector<Component> out{o[0]};
  out.insert(out.end(), l.begin() + 1, l.end());
  return Multiaddr(std::move(out)).without_peer_id();
}

std::vector<Multiaddr> offered_addresses(const std::vector<Multiaddr>& listen, const std::vector<Multiaddr>& observed,
                                         std::size_t limit, const std::function<bool(const Multiaddr&)>& is_candidate) {
  // Order is priority here, because the loop below stops once limit addresses have been accepted.
  std::vector<Multiaddr> candidates(listen.begin(), listen.end());
  for (const auto& o : observed) {
    for (const auto& l : listen) {
      if (auto t = translate(l, o)) candidates.push_back(std::move(*t));
    }
  }
  candidates.insert(candidates.end(), observed.begin(), observed.end());
  std::vector<Multiaddr> out;
  std::set<Multiaddr> seen;
  for (auto& c : candidates) {
    if (out.size() >= limit) break;
    // The peer id goes before the check for duplicates, so an address with and without it counts
    // once.
    Multiaddr plain = c.without_peer_id();
    if (is_candidate(plain) && seen.insert(plain).second) out.push_back(std::move(plain));
  }
  return out;
}

}  // namespace kovra::p2p::dcutr
