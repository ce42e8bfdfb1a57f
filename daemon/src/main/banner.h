#pragma once

#include <cstdint>
#include <optional>
#include <string>

// The framed summary printed on standard output once the node is up, for
// the person who started it. It shows the configured ports and options and
// the control API's bind address (127.0.0.1 unless the API is public); the
// peer-to-peer addresses actually bound are logged as listeners report them.
namespace kovra::daemon {

struct BannerInputs {
  std::string peer_id;
  uint16_t control_port = 9091;
  uint16_t telemetry_port = 9093;
  uint16_t tcp_port = 4001;
  uint16_t webrtc_port = 9090;
  uint16_t quic_port = 9092;
  bool public_api = false;
  std::optional<std::string> public_host;
  bool relay_mode = false;
  bool contribute = true;
};

// The banner's text, every line ending in a line feed.
std::string banner_text(const BannerInputs& in);

// Writes banner_text to standard output and flushes it.
void print_banner(const BannerInputs& in);

}  // namespace kovra::daemon
