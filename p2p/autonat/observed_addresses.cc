/*
 * Keeps a short list of observed addresses, keyed by their form without ports. A report moves its
 * entry to the front and adds the observer's group; confirmed then filters the list by the number
 * of groups, and entries fall off the back when it grows too long.
 */
#include "p2p/autonat/observed_addresses.h"

#include <algorithm>

namespace kovra::p2p::autonat {

namespace {

Multiaddr without_ports(const Multiaddr& a) {
  std::vector<Component> out;
  const Multiaddr bare = a.without_peer_id();
  for (const Component& c : bare.components()) {
    if (c.protocol == Protocol::kTcp || c.protocol == Protocol::kUdp) out.push_back(Component::bare(c.protocol));
    else out.push_back(c);
  }
  return Multiaddr(std::move(out));
}

}  // namespace

// At least 1, since with 0 report would erase from an empty observers list.
ObservedAddresses::ObservedAddresses(std::size_t max_addresses, std::size_t min_observers)
    : max_addresses_(max_addresses), min_observers_(std::max<std::size_t>(min_observers, 1)) {}

void ObservedAddresses::report(const Multiaddr& address, const IpGroup& observer) {
  const Multiaddr shape = without_ports(address);
  auto it = std::find_if(observations_.begin(), observations_.end(),
                         [&](const Observation& o) { return o.shape == shape; });
  Observation o = it == observations_.end() ? Observation{shape, {}, {}} : std::move(*it);
  if (it != observations_.end()) observations_.erase(it);
  o.latest = address.without_peer_id();
  if (std::find(o.observers.begin(), o.observers.end(), observer) == o.observers.end()) {
    // The longest-held group makes room: with min_observers 2, groups A and B followed by C leave
    // B and C, and the address stays confirmed.
    if (o.observers.size() >= min_observers_) o.observers.erase(o.observers.begin());
    o.observers.push_back(observer);
  }
  observations_.push_front(std::move(o));
  while (observations_.size() > max_addresses_) observations_.pop_back();
}

std::vector<Multiaddr> ObservedAddresses::confirmed() const {
  std::vector<Multiaddr> out;
  for (const Observation& o : observations_) {
    if (o.observers.size() >= min_observers_) out.push_back(o.latest);
  }
  return out;
}

}  // namespace kovra::p2p::autonat
