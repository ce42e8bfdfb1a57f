/*
 * Runs the refresh against local HTTP servers and checks the resulting list together with the log
 * lines. The attempt helper makes a single try on its own io_context and returns both, which lets
 * the table-driven tests compare one row at a time. The loop test instead drives the context in
 * short slices, because the loop does not end by itself.
 */
#include "main/ice_refresh.h"

#include <gtest/gtest.h>

#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/log.h"
#include "gateway/test_fallback_server.h"

namespace kovra::daemon {
namespace ice_refresh_test {

using gateway::testing::closed_port;
using gateway::testing::FallbackServer;
using gateway::testing::TrustTestCa;

const std::vector<std::string> kStart = {"stun:configured.example:3478"};

// One attempt against url with the log captured; the list starts as kStart.
struct Attempt {
  std::vector<std::string> list;
  std::vector<std::string> log_lines;
};

Attempt attempt(const std::string& url, IceRefreshSettings settings = {}) {
  IceServerList list = runtime::make_shared_guarded<std::vector<std::string>>(kStart);
  Attempt out;
  std::mutex mu;
  log::set_sink([&](std::string_view line) {
    std::lock_guard lk(mu);
    out.log_lines.emplace_back(line);
  });
  boost::asio::io_context ioc;
  boost::asio::co_spawn(ioc, refresh_ice_servers_once(url, list, settings), boost::asio::detached);
  // run returns once the context has no work left, so the attempt is over by then and the list can
  // be read without waiting.
  ioc.run();
  // The sink refers to the locals out and mu, so it must be removed before this function returns.
  log::set_sink({});
  out.list = *list->try_lock().value();
  return out;
}

std::string lines(const Attempt& a) {
  std::string all;
  for (const std::string& line : a.log_lines) all += line + "\n";
  return all;
}

// Whatever the status, a body that is an array of strings is the new list,
// taken as it comes; any other body leaves the list and logs nothing.
TEST(IceRefresh, ProviderBodiesDecideTheList) {
  TrustTestCa trust;
  struct Case {
    unsigned status;
    std::string body;
    bool tls;
    std::vector<std::string> list;  // after the attempt
  };
  // The first row keeps a duplicate, surrounding spaces and text that is no URI, so entries are
  // neither trimmed nor filtered. The body "[]" is valid and empties the list, while a single
  // number among the strings rejects the whole array.
  const std::vector<Case> cases = {
      {200, R"(["stun:a.example:3478", " turn:b ", "stun:a.example:3478", "not a uri"])", true,
       {"stun:a.example:3478", " turn:b ", "stun:a.example:3478", "not a uri"}},
      {200, R"(["stun:plain.example"])", false, {"stun:plain.example"}},
      {500, R"(["stun:from-an-error-page"])", false, {"stun:from-an-error-page"}},
      {200, "[]\n", false, {}},
      {200, R"({"ice_servers":["stun:x"]})", false, kStart},
      {200, R"(["stun:x", 7])", false, kStart},
      {200, "<html>busy</html>", false, kStart},
      {204, "", false, kStart},
  };
  for (const Case& c : cases) {
    // Each row gets its own server, so the request count of 1 below also shows that the attempt
    // does not retry.
    FallbackServer provider({c.status, c.body}, c.tls);
    Attempt a = attempt(provider.url("/ice"));
    EXPECT_EQ(a.list, c.list) << c.body;
    ASSERT_EQ(provider.requests().size(), 1u);
    EXPECT_EQ(provider.requests()[0].method, "GET");
    EXPECT_EQ(provider.requests()[0].target, "/ice");
    // A row whose expected list equals kStart marks a rejected body. This works because no
    // accepted body in the table has that value.
    if (c.list == kStart) {
      EXPECT_TRUE(a.log_lines.empty()) << c.body << "\n" << lines(a);
    } else {
      ASSERT_EQ(a.log_lines.size(), 1u) << lines(a);
      // The logged count is that of the new list, so the row with an empty array expects
      // "count":0.
      EXPECT_NE(a.log_lines[0].find(R"("message":"refreshed ICE servers from provider","count":)" +
                                    std::to_string(c.list.size())),
                std::string::npos)
          << a.log_lines[0];
      EXPECT_NE(a.log_lines[0].find(R"("level":"INFO")"), std::string::npos) << a.log_lines[0];
    }
  }
}

// A request that cannot be made, a provider that stalls and a body past the
// cap each warn once and keep the list.
TEST(IceRefresh, FailuresWarnAndKeepTheList) {
  // The short timeout keeps the stalled case quick. The limit of 64 bytes is below the oversized
  // body, which has 104: 100 letters plus two brackets and two quotes.
  IceRefreshSettings quick;
  quick.timeout = std::chrono::milliseconds(300);
  quick.body_limit = 64;
  FallbackServer stalls({200, "", true}, false);
  FallbackServer oversized({200, "[\"" + std::string(100, 's') + "\"]"}, false);
  struct Case {
    std::string url;
    std::string error;  // part of the warning's e field
  };
  // The rows fail at different stages: connecting, making sense of the URL, waiting for the reply
  // and reading the body. All of them must end in the same warning.
  const std::vector<Case> cases = {
      {"http://127.0.0.1:" + std::to_string(closed_port()) + "/ice", "error connecting to"},
      {"not a url at all", ""},
      {stalls.url("/ice"), "operation timed out after 300 ms"},
      {oversized.url("/ice"), "body limit exceeded"},
  };
  for (const Case& c : cases) {
    Attempt a = attempt(c.url, quick);
    EXPECT_EQ(a.list, kStart) << c.url;
    ASSERT_EQ(a.log_lines.size(), 1u) << c.url << "\n" << lines(a);
    EXPECT_NE(a.log_lines[0].find(R"("level":"WARN")"), std::string::npos) << a.log_lines[0];
    EXPECT_NE(a.log_lines[0].find(R"("message":"failed to refresh ICE servers from provider","e":")"),
              std::string::npos)
        << a.log_lines[0];
    EXPECT_NE(a.log_lines[0].find(c.error), std::string::npos) << a.log_lines[0];
  }
}

// The loop asks at once, then again a period after each attempt, and the
// list follows the provider.
TEST(IceRefresh, LoopAsksAgainAfterEachPeriod) {
  FallbackServer provider({200, R"(["stun:fresh"])"}, false);
  IceServerList list = runtime::make_shared_guarded<std::vector<std::string>>(kStart);
  IceRefreshSettings settings;
  // A period of 100 ms stands in for the default hour, so that several attempts fit into the test.
  settings.period = std::chrono::milliseconds(100);
  log::set_sink([](std::string_view) {});
  boost::asio::io_context ioc;
  boost::asio::co_spawn(ioc, refresh_ice_servers_loop(provider.url("/ice"), list, settings), boost::asio::detached);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // A plain run would not return while the loop keeps setting its timer. Slices of 20 ms let the
  // test stop after the third request, or after 30 seconds if the requests do not come.
  while (provider.requests().size() < 3 && std::chrono::steady_clock::now() < until) {
    ioc.run_for(std::chrono::milliseconds(20));
  }
  ioc.stop();
  log::set_sink({});
  EXPECT_GE(provider.requests().size(), 3u);
  // A third request goes out only after two attempts have ended, so the list has been replaced
  // even if the third reply is still on its way.
  EXPECT_EQ(*list->try_lock().value(), std::vector<std::string>{"stun:fresh"});
}

}  // namespace ice_refresh_test
}  // namespace kovra::daemon
