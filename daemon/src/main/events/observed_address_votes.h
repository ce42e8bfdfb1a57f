#pragma once

#include <cstddef>
#include <deque>
#include <set>
#include <string>
#include <string_view>

namespace kovra::events {

// Which peers reported which observed address of this node. One peer alone
// could tell the node anything, so an address counts only once two
// different peers reported it. Candidates are bounded; the oldest gives way.
class ObservedAddressVotes {
 public:
  static constexpr std::size_t kMaxCandidates = 32;
  static constexpr std::size_t kReportsNeeded = 2;

  // Records that `peer` observed `address`; true when the address now has
  // reports from kReportsNeeded different peers.
  bool report(std::string_view address, std::string_view peer);

  // Forgets every candidate (once the public address is settled).
  void clear() { candidates_.clear(); }

  std::size_t candidate_count() const { return candidates_.size(); }

 private:
  struct Candidate {
    std::string address;
    std::set<std::string, std::less<>> peers;
  };
  std::deque<Candidate> candidates_;  // oldest first
};

}  // namespace kovra::events
