#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "p2p/kad/message.h"
#include "p2p/kad/record_store.h"
#include "p2p/kad/routing_table.h"

namespace kovra::p2p::kad {

// What a peer asked of us, reported as an event once answered.
struct InboundRequest {
  PeerId from;
  MessageType type = MessageType::kPing;
  Bytes key;
  std::size_t closer_peers = 0;    // peers we named in the answer
  std::size_t provider_peers = 0;  // providers we named in the answer
  bool record_found = false;       // GET_VALUE: we held the record
  std::string error;               // set when the request was refused
};

struct Answer {
  std::optional<Message> response;  // none for ADD_PROVIDER or a refused request
  InboundRequest request;
};

// Everything an answer reads or changes. The referenced objects must
// outlive the call.
struct ResponderState {
  const PeerId& local;
  const std::vector<Multiaddr>& local_addresses;
  const RoutingTable& table;
  MemoryStore& store;
  std::size_t k;
  std::chrono::milliseconds record_ttl;
  std::chrono::milliseconds provider_ttl;
  // The largest message a peer reads: an answer naming more peers than
  // fit leaves out the farthest ones.
  std::size_t max_packet_bytes;
};

// Answers one request from peer `from`. Provider announcements are only
// taken for the sender itself, and a value record only under its own key.
Answer answer_request(ResponderState state, const PeerId& from, const Message& request, Instant now);

// The routing entries closest to key as the wire describes peers,
// leaving out `except`.
std::vector<PeerInfo> closer_peers(const RoutingTable& table, ByteView key, std::size_t k, const PeerId& except);

}  // namespace kovra::p2p::kad
