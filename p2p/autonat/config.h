#pragma once

#include <chrono>
#include <cstddef>

namespace kovra::p2p::autonat {

using namespace std::chrono_literals;

// How the AutoNAT member probes for itself and serves others. Every value
// here is visible to peers.
struct Config {
  // Client: one probe, from opening the stream to the answer.
  std::chrono::milliseconds probe_timeout = 30s;
  // Client: the first probe after start, so identify has had time to run.
  std::chrono::milliseconds boot_delay = 15s;
  // Client: between probes once the status is settled (confidence at the
  // threshold), and while it is not.
  std::chrono::milliseconds refresh_interval = 15min;
  std::chrono::milliseconds retry_interval = 90s;
  // Client: servers of distinct IP groups whose answers must agree before
  // a status is taken, and with it before it counts as settled.
  int confidence_max = 3;
  // Client: addresses peers observed for us (identify), the most recent
  // kept, each a probe candidate once moved onto our listen ports.
  std::size_t max_observed_addresses = 8;
  // Client: IP groups (see ip_group) of the peers that must have observed
  // an address before it is probed.
  std::size_t min_observers = 2;
  // Client: a server answered (or tried) is not asked again for this long.
  std::chrono::milliseconds throttle_server_period = 90s;

  // Server: addresses of one requester dialled back.
  std::size_t max_dial_addresses = 16;
  // Server: requests answered within throttle_period, in all and per peer.
  std::size_t max_requests_global = 30;
  std::size_t max_requests_per_peer = 3;
  std::chrono::milliseconds throttle_period = 1s;
  // Server: how long the dial-back may take; less than a client's probe
  // time-out so that the answer still reaches it.
  std::chrono::milliseconds dial_back_timeout = 20s;

  // Largest message read, either side.
  std::size_t max_message_size = 8192;
};

}  // namespace kovra::p2p::autonat
