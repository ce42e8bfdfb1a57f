/*
 * Counts distinct reporting peers per address, searching a short list linearly.
 */
#include "main/events/observed_address_votes.h"

#include <algorithm>

namespace kovra::events {

bool ObservedAddressVotes::report(std::string_view address, std::string_view peer) {
  auto it = std::find_if(candidates_.begin(), candidates_.end(),
                         [&](const Candidate& c) { return c.address == address; });
  if (it == candidates_.end()) {
    // Evicting a candidate also discards its reports.
    if (candidates_.size() >= kMaxCandidates) candidates_.pop_front();
    candidates_.push_back(Candidate{std::string(address), {}});
    it = std::prev(candidates_.end());
  }
  // The set ignores a repeated peer, and at two reports it stops growing.
  if (it->peers.size() < kReportsNeeded) it->peers.emplace(peer);
  return it->peers.size() >= kReportsNeeded;
}

}  // namespace kovra::events
