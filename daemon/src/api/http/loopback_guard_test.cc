/*
 * Checks the two guards in different ways. The Host rule takes one string, so a table of values
 * goes straight into is_loopback_host. The Origin rule depends on the server's CORS setting, so it
 * is tested from outside: a server runs with a small /ws route, a plain TCP client sends one
 * upgrade with a chosen Origin, and the status tells whether it went through (101) or was refused
 * (403).
 */
#include "api/http/loopback_guard.h"

#include <gtest/gtest.h>

#include <boost/beast/http/empty_body.hpp>

#include "api/http/test_client.h"
#include "api/http/websocket.h"

namespace kovra::api::http {
namespace loopback_guard_test {

TEST(LoopbackHost, NamesAndAddressesOfThisMachineOnly) {
  const std::pair<std::string_view, bool> cases[] = {
      {"localhost", true},
      {"localhost:9091", true},
      {"LocalHost.:9091", true},
      {"app.localhost:3000", true},
      {"127.0.0.1", true},
      {"127.0.0.1:9091", true},
      {"127.255.3.4:80", true},
      {"[::1]", true},
      {"[::1]:9091", true},
      {"[0:0:0:0:0:0:0:1]:9091", true},
      // A rebinding page keeps its own name; other machines' addresses.
      {"attacker.example", false},
      {"attacker.example:9091", false},
      {"localhost.attacker.example", false},
      {"attackerlocalhost", false},
      {".localhost", false},
      {"128.0.0.1", false},
      {"0.0.0.0:9091", false},
      {"192.168.1.10:9091", false},
      {"[::]:9091", false},
      {"[::ffff:127.0.0.1]", false},
      // Malformed or absent.
      {"", false},
      {":9091", false},
      {"127.0.0.1:", false},
      {"127.0.0.1:port", false},
      {"127.1", false},
      {"[::1", false},
      {"[::1]x", false},
      {"::1", false},
  };
  for (const auto& [host, loopback] : cases) EXPECT_EQ(is_loopback_host(host), loopback) << host;
}

// One WebSocket upgrade request with the given Origin (none when empty);
// the status of the answer.
unsigned upgrade_status(uint16_t port, const std::string& origin) {
  asio::io_context ioc;
  asio::ip::tcp::socket s(ioc);
  s.connect({asio::ip::address_v4::loopback(), port});
  bhttp::request<bhttp::empty_body> req(bhttp::verb::get, "/ws", 11);
  req.set(bhttp::field::host, "127.0.0.1");
  req.set(bhttp::field::connection, "Upgrade");
  req.set(bhttp::field::upgrade, "websocket");
  req.set(bhttp::field::sec_websocket_version, "13");
  req.set(bhttp::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  // An empty origin leaves the header out altogether; a blank Origin header would be another case.
  if (!origin.empty()) req.set(bhttp::field::origin, origin);
  bhttp::write(s, req);
  beast::flat_buffer buf;
  bhttp::response_parser<bhttp::string_body> parser;
  // Only the head is read: after a 101, what follows is WebSocket frames, not an HTTP body.
  bhttp::read_header(s, buf, parser);
  return parser.get().result_int();
}

TEST(WebSocketOrigin, TheAllowedOriginListAppliesToUpgrades) {
  auto ws_router = [] {
    Router router;
    router.get("/ws", [](Request& req) -> asio::awaitable<Reply> {
      // Must come before accept_websocket: once the connection is taken over, the server writes no
      // HTTP reply.
      if (auto refusal = websocket_refusal(req)) co_return std::move(*refusal);
      auto ws = co_await accept_websocket(req);
      co_return Reply::taken_over();
    });
    return router;
  };
  testing::RunningServer listed(ws_router(), CorsPolicy::from_setting("https://app.example, https://ops.example"));
  EXPECT_EQ(upgrade_status(listed.port(), "https://ops.example"), 101u);
  EXPECT_EQ(upgrade_status(listed.port(), "https://attacker.example"), 403u);
  // Browsers send the literal text null for a page with an opaque origin, such as a sandboxed
  // frame; it is not on the list.
  EXPECT_EQ(upgrade_status(listed.port(), "null"), 403u);
  EXPECT_EQ(upgrade_status(listed.port(), ""), 101u) << "programs send no Origin";
  // Unset: any page, as before.
  testing::RunningServer any(ws_router(), CorsPolicy::from_setting(std::nullopt));
  EXPECT_EQ(upgrade_status(any.port(), "https://attacker.example"), 101u);
}

}  // namespace loopback_guard_test
}  // namespace kovra::api::http
