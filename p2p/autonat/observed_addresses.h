#pragma once

#include <cstddef>
#include <deque>
#include <vector>

#include "p2p/autonat/ip_group.h"
#include "p2p/core/multiaddr.h"

namespace kovra::p2p::autonat {

// What peers observed for us (identify's observed address), the most
// recently reported first. An address counts as a probe candidate only
// once peers in min_observers IP groups reported it, so that one party
// cannot make us ask servers about an address of its choosing. Reports
// are told apart by IP and transport, not by port: each outgoing
// connection shows the world a port of its own, and probes move the
// address onto our listen ports anyway. Sans-IO.
class ObservedAddresses {
 public:
  // At most max_addresses distinct observations are kept.
  ObservedAddresses(std::size_t max_addresses, std::size_t min_observers);

  void report(const Multiaddr& address, const IpGroup& observer);
  // The latest address of each observation seen by enough groups, most
  // recent first.
  std::vector<Multiaddr> confirmed() const;

 private:
  struct Observation {
    Multiaddr shape;  // the address with its ports left out
    Multiaddr latest;
    std::vector<IpGroup> observers;  // at most min_observers
  };

  std::size_t max_addresses_;
  std::size_t min_observers_;
  std::deque<Observation> observations_;
};

}  // namespace kovra::p2p::autonat
