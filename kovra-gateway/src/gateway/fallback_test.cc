#include "gateway/fallback.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/log.h"
#include "gateway/test_fallback_server.h"

namespace kovra::gateway {
namespace fallback_test {

using testing::FallbackServer;
using testing::TrustTestCa;

class FallbackCall : public ::testing::Test {
 protected:
  Result<std::string> call(const std::string& url, std::chrono::steady_clock::duration timeout = kFallbackTimeout) {
    FallbackConfig config;
    config.api_url = url;
    boost::asio::io_context ioc;
    std::optional<Result<std::string>> done;
    auto run = [&]() -> boost::asio::awaitable<void> {
      Result<std::string> r = co_await call_centralized_fallback(config, request_, timeout);
      done.emplace(std::move(r));
    };
    boost::asio::co_spawn(ioc, run, boost::asio::detached);
    ioc.run();
    return std::move(*done);
  }

  FallbackRequest request_{"req-42", "Summarise: ", {"part one;", " part two"}, 2000, 4, 0};
  TrustTestCa trust_;
};

TEST_F(FallbackCall, PostsTheChatRequestOverVerifiedTlsAndReturnsTheBodyVerbatim) {
  const std::string reply = R"({"choices":[{"message":{"content":"done"}}]})";
  FallbackServer server({200, reply});
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    auto answer = call(server.url("/v1/internal/scout-fallback", host));
    ASSERT_TRUE(answer.ok()) << answer.error().message();
    EXPECT_EQ(answer.value(), reply);
  }
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/internal/scout-fallback");
  EXPECT_EQ(seen[0].content_type, "application/json");
  EXPECT_EQ(seen[0].body,
            R"({"messages":[{"content":"Summarise: part one; part two","role":"user"}],)"
            R"("model":"default","request_id":"req-42","stream":false})");
  // Nothing beyond what the exchange needs.
  EXPECT_EQ(seen[0].header_names, (std::vector<std::string>{"Host", "Content-Type", "Content-Length"}));
}

TEST_F(FallbackCall, StatusAndBodyOutcomes) {
  struct Case {
    unsigned status;
    std::string body;
    bool ok;
    std::string text;  // the answer, or the error
  };
  const Case cases[] = {
      {204, "", true, ""},
      {201, "plain text answer\n", true, "plain text answer\n"},
      {200, "bad \xff byte", true, "bad \xEF\xBF\xBD byte"},
      {500, "oops", false, "fallback API returned status 500 Internal Server Error"},
      {404, "", false, "fallback API returned status 404 Not Found"},
      {502, "", false, "fallback API returned status 502 Bad Gateway"},
      {302, "", false, "fallback API returned status 302 Found"},
      {599, "", false, "fallback API returned status 599 <unknown status code>"},
  };
  for (const Case& c : cases) {
    FallbackServer server({c.status, c.body});
    auto answer = call(server.url());
    ASSERT_EQ(answer.ok(), c.ok) << c.status;
    EXPECT_EQ(c.ok ? answer.value() : answer.error().message(), c.text) << c.status;
  }
}

TEST_F(FallbackCall, RequestFailuresNeverRepeatCredentialsOrQuery) {
  FallbackServer hanging({200, "", true});
  FallbackServer plain({200, "from plain http"}, /*tls=*/false);
  struct Case {
    std::string url;
    std::string contains;
  };
  const std::string port = std::to_string(testing::closed_port());
  const Case cases[] = {
      {"", "invalid URL"},
      {"ftp://user:s3cret@localhost/x?key=t0ken", "invalid URL"},
      {"https://user:s3cret@127.0.0.1:" + port + "/v1/internal/scout-fallback?key=t0ken", "error connecting to"},
      {"https://user:s3cret@localhost:" + std::to_string(hanging.port()) + "/p?key=t0ken", "timed out"},
      // A plain server where TLS is expected.
      {"https://user:s3cret@localhost:" + std::to_string(plain.port()) + "/p?key=t0ken", "TLS handshake"},
  };
  for (const Case& c : cases) {
    auto answer = call(c.url, std::chrono::milliseconds(500));
    ASSERT_FALSE(answer.ok()) << c.url;
    const std::string text = answer.error().message();
    EXPECT_EQ(text.rfind("fallback API request failed: ", 0), 0u) << text;
    EXPECT_NE(text.find(c.contains), std::string::npos) << text;
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    EXPECT_EQ(text.find("t0ken"), std::string::npos) << text;
    EXPECT_EQ(text.find("user"), std::string::npos) << text;
  }
}

TEST_F(FallbackCall, CertificateFromAnotherAuthorityIsRefused) {
  FallbackServer server({200, "should not be read"});
  TrustTestCa other(testing::testdata("other_ca.pem"));
  auto answer = call(server.url());
  ASSERT_FALSE(answer.ok());
  EXPECT_NE(answer.error().message().find("certificate verify failed"), std::string::npos) << answer.error().message();
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(FallbackCall, UrlCredentialsTravelAsBasicAuthorisation) {
  FallbackServer server({200, "ok"});
  auto answer = call("https://us%65r:p%40ss@localhost:" + std::to_string(server.port()) + "/fb?x=1");
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/fb?x=1");
  EXPECT_EQ(seen[0].authorization, "Basic dXNlcjpwQHNz");  // "user:p@ss"
}

TEST_F(FallbackCall, LogsTheStartAndEachOutcome) {
  std::vector<std::string> lines;
  std::mutex mu;
  log::set_sink([&](std::string_view line) {
    std::lock_guard lk(mu);
    lines.emplace_back(line);
  });
  FallbackServer good({200, "fine"});
  FallbackServer bad({503, ""});
  ASSERT_TRUE(call(good.url()).ok());
  ASSERT_FALSE(call(bad.url()).ok());
  log::set_sink({});
  std::lock_guard lk(mu);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[0].find(R"("message":"triggering centralized fallback","request_id":"req-42","tokens":2000)"),
            std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(R"("message":"centralized fallback successful","request_id":"req-42")"), std::string::npos)
      << lines[1];
  EXPECT_NE(lines[3].find(R"("level":"ERROR")"), std::string::npos) << lines[3];
  EXPECT_NE(lines[3].find(R"("err":"fallback API returned status 503 Service Unavailable")"), std::string::npos)
      << lines[3];
  EXPECT_NE(lines[3].find(R"("target":"kovra_gateway::gateway::fallback")"), std::string::npos) << lines[3];
}

}  // namespace fallback_test
}  // namespace kovra::gateway
