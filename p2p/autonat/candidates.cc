/*
 * Builds a probe's address list by trying every observed address against every listen address,
 * then filtering and capping the result.
 */
#include "p2p/autonat/candidates.h"

#include "p2p/autonat/reachability.h"
#include "p2p/dcutr/addresses.h"

namespace kovra::p2p::autonat {

std::vector<Multiaddr> probe_candidates(const std::vector<Multiaddr>& listen, const std::vector<Multiaddr>& observed,
                                        std::size_t limit) {
  std::vector<Multiaddr> all(listen.begin(), listen.end());
  for (const Multiaddr& o : observed) {
    for (const Multiaddr& l : listen) {
      if (auto moved = dcutr::translate(l, o)) all.push_back(std::move(*moved));
    }
  }
  // Filtering comes before the cap, so entries it drops use up none of limit.
  std::vector<Multiaddr> out = Reachability::probe_addresses(all);
  if (out.size() > limit) out.resize(limit);
  return out;
}

}  // namespace kovra::p2p::autonat
