/*
 * Pins the banner's text from two sides: one test compares the whole output for default inputs,
 * the other changes most inputs and looks for single lines in the result.
 */
#include "main/banner.h"

#include <gtest/gtest.h>

namespace kovra::daemon {
namespace banner_test {

TEST(Banner, DefaultOptions) {
  // Only peer_id is set, so the ports and switches expected below come from the initialisers in
  // BannerInputs; a changed default there fails this test.
  BannerInputs in;
  in.peer_id = "12D3KooWAbCdEfGhIjKlMnOpQrStUvWxYz";
  std::string top = "  ╔", mid = "  ╠", bottom = "  ╚";
  // The rules are rebuilt here because border() sits in an unnamed namespace in banner.cc and
  // cannot be called.
  for (int i = 0; i < 46; ++i) {
    top += "═";
    mid += "═";
    bottom += "═";
  }
  // Equality covers every space and the blank first and last lines. The id is cut to its first 20
  // characters, and 4101 is 4001 + 100.
  EXPECT_EQ(banner_text(in), "\n" + top + "╗\n" +
                                 "  ║       Kovra Daemon  v0.5.0           ║\n" + mid + "╣\n" +
                                 "  ║  Peer ID      : 12D3KooWAbCdEfGhIjKl…  ║\n"
                                 "  ║  Control API  : http://127.0.0.1:9091        ║\n"
                                 "  ║  Telemetry WS : ws://0.0.0.0:9093/telemetry/ws ║\n"
                                 "  ║  TCP          : /ip4/0.0.0.0/tcp/4001        ║\n"
                                 "  ║  WebSocket    : /ip4/0.0.0.0/tcp/4101/ws   ║\n"
                                 "  ║  Public API   : disabled" + std::string(30, ' ') + "║\n"
                                 "  ║  Public Host  : auto-detect" + std::string(23, ' ') + "║\n"
                                 "  ║  Relay Server : disabled" + std::string(30, ' ') + "║\n"
                                 "  ║  WebRTC       : /ip4/0.0.0.0/udp/9090/p2p-webrtc-direct ║\n"
                                 "  ║  QUIC         : /ip4/0.0.0.0/udp/9092/quic-v1 ║\n"
                                 "  ║  Contribute   : enabled" + std::string(30, ' ') + "║\n" +
                                 bottom + "╝\n\n");
}

TEST(Banner, ValuesAreShownAsGiven) {
  BannerInputs in;
  in.peer_id = "short";
  in.tcp_port = 65535;  // WebSocket port wraps to 99
  in.telemetry_port = 8080;
  in.public_api = true;
  in.public_host = "https://node.example:8443/x";
  in.relay_mode = true;
  in.contribute = false;
  std::string text = banner_text(in);
  // Each expected line includes its line feed, so a match also shows that nothing follows the
  // right edge.
  for (const std::string& line : std::vector<std::string>{"  ║  Peer ID      : short…  ║\n",
                           "  ║  Control API  : http://0.0.0.0:9091          ║\n", "  ║  WebSocket    : /ip4/0.0.0.0/tcp/99/ws   ║\n",
                           "  ║  Telemetry WS : ws://0.0.0.0:8080/telemetry/ws ║\n",
                           "  ║  Public API   : enabled" + std::string(30, ' ') + "║\n",
                           "  ║  Public Host  : https://node.example:8443/x" + std::string(23, ' ') + "║\n",
                           "  ║  Relay Server : enabled" + std::string(30, ' ') + "║\n",
                           "  ║  Contribute   : disabled" + std::string(30, ' ') + "║\n"}) {
    // The loop goes on after a failure, and the streamed line tells which one was not found.
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
}

}  // namespace banner_test
}  // namespace kovra::daemon
