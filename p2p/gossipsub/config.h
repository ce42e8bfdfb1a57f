#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "p2p/gossipsub/peer_state_limits.h"

namespace kovra::p2p::gossipsub {

// Protocol ids in preference order. Floodsub is deliberately absent.
inline constexpr std::string_view kProtocolV12 = "/meshsub/1.2.0";
inline constexpr std::string_view kProtocolV11 = "/meshsub/1.1.0";
inline constexpr std::string_view kProtocolV10 = "/meshsub/1.0.0";
inline constexpr std::array<std::string_view, 3> kProtocols = {kProtocolV12, kProtocolV11,
                                                              kProtocolV10};

enum class Version { kV10, kV11, kV12 };

// Nullopt-free lookup: an unknown id maps to false.
bool version_of(std::string_view protocol, Version& out);

// The router's settings. Every default is observable by peers; change them
// only in tests.
struct Config {
  std::size_t mesh_n = 6;        // D
  std::size_t mesh_n_low = 5;    // D_low
  std::size_t mesh_n_high = 12;  // D_high
  std::size_t mesh_outbound_min = 2;  // D_out
  std::size_t gossip_lazy = 6;        // D_lazy
  double gossip_factor = 0.25;

  std::uint64_t heartbeat_initial_delay_ms = 5'000;
  std::uint64_t heartbeat_interval_ms = 1'000;

  std::size_t history_length = 5;  // heartbeats a message stays in the cache
  std::size_t history_gossip = 3;  // of which the newest are advertised
  // Not observable by peers unless they flood: the message cache keeps at
  // most this many bytes, the oldest heartbeats dropped first.
  std::size_t max_cache_bytes = std::size_t{64} << 20;
  std::uint64_t seen_ttl_ms = 60'000;
  // Not observable by peers unless they flood: the seen cache holds at most
  // this many ids (at most 25 MiB), the oldest forgotten first.
  std::size_t max_seen_messages = std::size_t{1} << 20;
  std::uint64_t published_ids_ttl_ms = 10'000;

  std::uint64_t prune_backoff_ms = 60'000;
  std::uint64_t unsubscribe_backoff_ms = 10'000;
  std::size_t backoff_slack_heartbeats = 1;
  std::uint64_t graft_flood_threshold_ms = 10'000;

  std::size_t max_ihave_length = 5'000;
  std::size_t max_ihave_messages = 10;
  std::size_t gossip_retransmission = 3;
  std::uint64_t iwant_followup_ms = 3'000;
  std::size_t idontwant_message_size_threshold = 1'000;

  std::size_t opportunistic_graft_ticks = 60;
  std::size_t opportunistic_graft_peers = 2;
  std::size_t check_explicit_peers_ticks = 300;

  bool flood_publish = true;
  std::size_t max_message_size = 65'536;  // bytes of message data

  // Not observable by peers: a cap on the IDONTWANT ids remembered per peer,
  // so a peer cannot grow our memory without bound.
  std::size_t max_idontwant_per_peer = 10'000;
  // The other bounds on what peers make us keep.
  PeerStateLimits peer_state;

  // Not observable by peers: the entries of received RPCs (subscriptions,
  // messages, GRAFTs, PRUNEs, examined IHAVE ids, IWANT and IDONTWANT ids)
  // handled in one go. A crafted RPC holds thousands; the rest waits for
  // a later turn of the event loop, so one RPC cannot hold it for long.
  // Honest peers' RPCs are far smaller and are handled whole.
  std::size_t control_entries_per_turn = 1'000;

  // Driver settings, also invisible to peers.
  // Threads that check signatures of received messages and sign the ones
  // we publish; 0 does both on the swarm's thread. Signatures are the
  // dominant cost of a busy router.
  std::size_t verification_threads = 2;
  // Encoded RPCs waiting for one peer's stream; beyond this, further RPCs
  // to that peer are dropped rather than buffered without bound.
  std::size_t max_send_queue_bytes = 32u << 20;
  // Messages of one peer waiting for their signature checks (an RPC with
  // none counts as one) before we stop reading from that peer for a while.
  // The checks serve peers in turn, so others' messages wait behind at most
  // a few of this peer's.
  std::size_t max_pending_checks = 256;
  // The same for the bytes of those messages: 256 of the largest would be
  // 16 MiB a peer.
  std::size_t max_pending_check_bytes = 2u << 20;
  // Failed signature checks a peer may cause per second, and in one burst,
  // before we stop reading from it until it is back within them. Honest
  // peers relay only messages that passed their own checks.
  double failed_checks_per_s = 100;
  double failed_checks_burst = 200;
  // Signature checks, passed or failed, that one peer's messages may cost
  // per second and in one burst, and those of all peers at one IP address
  // (an IPv6 one by its /64) together, before we stop reading from the
  // peer until it is back within them. Each check costs a worker about
  // 50 us, so an address at its budget takes about a fifth of one worker.
  // Far above what an honest neighbour relays on our topics, and a wait,
  // never a drop, for one that goes past it in a burst.
  double checks_per_peer_per_s = 2'000;
  double checks_per_peer_burst = 4'000;
  double checks_per_address_per_s = 4'000;
  double checks_per_address_burst = 8'000;
  // The same for the entries of control messages and subscriptions: each
  // subscription, GRAFT, PRUNE and id of an IHAVE, IWANT or IDONTWANT
  // counts one, and one more for every KiB of its text. An honest peer
  // sends a few subscriptions and, per heartbeat and topic, one IHAVE of
  // the ids it saw lately: far below these.
  double control_per_peer_per_s = 10'000;
  double control_per_peer_burst = 20'000;
  double control_per_address_per_s = 20'000;
  double control_per_address_burst = 40'000;
  // Digests of messages whose check failed, so that the same bytes sent
  // again are refused without a second check; the oldest go first.
  std::size_t max_failed_remembered = 65'536;
};

}  // namespace kovra::p2p::gossipsub
