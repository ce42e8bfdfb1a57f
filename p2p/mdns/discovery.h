#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "p2p/core/multiaddr.h"
#include "p2p/core/peer_id.h"
#include "p2p/mdns/config.h"
#include "p2p/mdns/dns_message.h"

namespace kovra::p2p::mdns {

using Instant = std::chrono::milliseconds;
using PeerAddress = std::pair<PeerId, Multiaddr>;

// The protocol side of mDNS peer discovery, without sockets: what to ask,
// how to answer the questions of others, which peers their answers name
// and when those records run out. The caller sends and receives the
// datagrams and passes the time.
class Discovery {
 public:
  // peer_name is the label under which we answer: 1 to 63 bytes, random,
  // so that two nodes never answer under the same name.
  Discovery(PeerId local, std::string peer_name, Config config = {});

  // A datagram asking for the peers of the service.
  Bytes query() const;

  struct Outcome {
    // What to multicast in return, when the datagram asked for us.
    std::optional<Bytes> answer;
    // Peers and addresses not known before (or known again after expiry).
    std::vector<PeerAddress> discovered;
  };
  // Handles one received datagram. listen_addresses are ours, answered
  // with when asked; only IPv4 addresses that others can dial are named.
  Outcome on_datagram(ByteView datagram, const std::vector<Multiaddr>& listen_addresses, Instant now);

  // The answer we give to a question, or nullopt with nothing to name.
  std::optional<Bytes> answer(const std::vector<Multiaddr>& listen_addresses) const;

  // Takes out the addresses whose records ran out by now.
  std::vector<PeerAddress> expire(Instant now);
  // When the next record runs out; nullopt when none is known.
  std::optional<Instant> next_expiry() const;
  // Known addresses of peer.
  std::vector<Multiaddr> addresses_of(const PeerId& peer) const;
  std::vector<PeerAddress> known() const;

 private:
  std::vector<PeerAddress> read_answer(const DnsMessage& m, Instant now);

  PeerId local_;
  std::string own_name_;  // peer_name + "." + service
  Config config_;
  std::map<PeerAddress, Instant> expiries_;
};

}  // namespace kovra::p2p::mdns
