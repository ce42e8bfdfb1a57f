#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kovra::api {

// The local node's own address record. The peer-to-peer side writes it;
// the control API only reads it.
struct NodeTopology {
  std::string kovra_peer_id;  // base58 peer id
  std::vector<std::string> listen_addrs;
  std::optional<std::string> kovra_webrtc_multiaddr;
  std::optional<std::string> kovra_quic_multiaddr;
  std::optional<std::string> kovra_ws_multiaddr;
  bool public_api = false;
  std::optional<std::string> public_api_addr;
  bool relay_server = false;
  bool contribute = false;
};

}  // namespace kovra::api
