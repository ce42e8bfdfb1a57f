#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kovra::api {

// The local node's own address record. The peer-to-peer side fills in the
// listen and transport addresses as listeners report them and the public
// address once two peers agree on it; the control API only reads it.
struct NodeTopology {
  std::string peer_id;  // base58 peer id
  std::vector<std::string> listen_addrs;
  std::optional<std::string> webrtc_multiaddr;
  std::optional<std::string> quic_multiaddr;
  std::optional<std::string> ws_multiaddr;
  // The public_host option's text unchanged, or the first observed address
  // (with /p2p/<own id>) that two different peers reported.
  std::optional<std::string> public_addr;
  uint32_t capacity = 100;
  uint32_t load = 0;
  float latency_ms = 0.0f;
  bool public_api = false;
  bool relay_server = false;
  bool contribute = false;
};

}  // namespace kovra::api
