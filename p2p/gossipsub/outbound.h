#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "p2p/core/bytes.h"
#include "p2p/core/peer_id.h"
#include "p2p/gossipsub/rpc.pb.h"

namespace kovra::p2p::gossipsub {

// A message as the router holds it once it is ours or accepted: never
// changed again, and shared by the message cache and by every RPC that
// carries it, so publishing or relaying to many peers copies nothing per
// peer; each frame encodes it straight into the peer's send buffer.
using SharedMessage = std::shared_ptr<const pb::Message>;

// One RPC the driver must write to peer: rpc with publish appended to its
// publish list. rpc's own publish list stays empty when the router builds
// an Outbound.
struct Outbound {
  PeerId peer;
  pb::RPC rpc;
  std::vector<SharedMessage> publish;

  // The RPC as one protobuf message (a copy; for tests and the rare RPC
  // too large for one frame).
  pb::RPC to_rpc() const;
  // Bytes of the frame body, as encode_frame(to_rpc()) would write them.
  std::size_t body_size() const;
  // Appends the length-prefixed frame, byte for byte what
  // encode_frame(to_rpc()) returns.
  void append_frame(Bytes& out) const;
};

}  // namespace kovra::p2p::gossipsub
