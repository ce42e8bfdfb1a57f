#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kovra::api {

// The local node's own address record. The peer-to-peer side fills in the
// listen and transport addresses as listeners report them, and the public
// address once peers agree on it; the control API only reads it.
struct NodeTopology {
  std::string kovra_peer_id;  // base58 peer id
  std::vector<std::string> listen_addrs;
  std::optional<std::string> kovra_webrtc_multiaddr;
  std::optional<std::string> kovra_quic_multiaddr;
  std::optional<std::string> kovra_ws_multiaddr;
  bool public_api = false;
  // The public_host option's text unchanged, or the first observed address
  // (with /p2p/<own id>) that peers confirmed.
  std::optional<std::string> public_api_addr;
  bool relay_server = false;
  bool contribute = false;
  uint32_t capacity = 100;
  uint32_t load = 0;
  float latency_ms = 0.0f;
};

}  // namespace kovra::api
