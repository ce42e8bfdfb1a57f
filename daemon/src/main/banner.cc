/*
 * Builds the start-up frame as one string, then prints it in a single write followed by a flush.
 * The builder itself touches no output, so its result can be compared byte for byte.
 */
#include "main/banner.h"

#include <cstdio>

namespace kovra::daemon {

namespace {

// "═" takes several bytes in UTF-8, so it is appended as a string 46 times; the string constructor
// that repeats a character takes a single char.
std::string border(const char* left, const char* right) {
  std::string line = "  ";
  line += left;
  for (int i = 0; i < 46; ++i) line += "═";
  line += right;
  return line;
}

const char* on_off(bool v) { return v ? "enabled" : "disabled"; }

}  // namespace

std::string banner_text(const BannerInputs& in) {
  const std::string thirty(30, ' ');
  const std::string twenty_three(23, ' ');
  // The WebSocket port shown is the TCP port plus 100, wrapped to 16 bits: 4001 gives 4101, and
  // 65535 gives 65635 % 65536 = 99.
  const unsigned ws_port = (static_cast<unsigned>(in.tcp_port) + 100u) % 65536u;
  std::string out;
  auto line = [&out](const std::string& text) {
    out += text;
    out += '\n';
  };
  line("");
  line(border("╔", "╗"));
  line("  ║       Kovra Daemon  v0.5.0           ║");
  line(border("╠", "╣"));
  // An id shorter than 20 bytes is shown whole, and the ellipsis follows it even then.
  line("  ║  Peer ID      : " + in.peer_id.substr(0, 20) + "…  ║");
  // The address the control server binds: all interfaces only with a
  // public API. The padding keeps the frame's edge where it is for 0.0.0.0.
  const std::string control_host = in.public_api ? "0.0.0.0" : "127.0.0.1";
  const std::string control_pad(in.public_api ? 10 : 8, ' ');
  line("  ║  Control API  : http://" + control_host + ":" + std::to_string(in.control_port) + control_pad + "║");
  line("  ║  Telemetry WS : ws://0.0.0.0:" + std::to_string(in.telemetry_port) + "/telemetry/ws ║");
  line("  ║  TCP          : /ip4/0.0.0.0/tcp/" + std::to_string(in.tcp_port) + "        ║");
  line("  ║  WebSocket    : /ip4/0.0.0.0/tcp/" + std::to_string(ws_port) + "/ws   ║");
  line("  ║  Public API   : " + std::string(on_off(in.public_api)) + thirty + "║");
  line("  ║  Public Host  : " + in.public_host.value_or("auto-detect") + twenty_three + "║");
  line("  ║  Relay Server : " + std::string(on_off(in.relay_mode)) + thirty + "║");
  line("  ║  WebRTC       : /ip4/0.0.0.0/udp/" + std::to_string(in.webrtc_port) + "/p2p-webrtc-direct ║");
  line("  ║  QUIC         : /ip4/0.0.0.0/udp/" + std::to_string(in.quic_port) + "/quic-v1 ║");
  line("  ║  Contribute   : " + std::string(on_off(in.contribute)) + thirty + "║");
  line(border("╚", "╝"));
  line("");
  return out;
}

void print_banner(const BannerInputs& in) {
  std::string text = banner_text(in);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace kovra::daemon
