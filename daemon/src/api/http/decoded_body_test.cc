// A body's decoded form is held beside its bytes while the handler runs,
// and may be many times their size (a short string in JSON takes a few
// bytes, decoded a slot of 32): the form is taken from the body budget as
// it is built, so a flood of such bodies is refused with the budget's 503
// rather than filling the heap.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <vector>

#include "api/http/extract.h"
#include "api/http/test_client.h"
#include "codec/json/record.h"

namespace kovra::api::http {
namespace decoded_body_test {

using testing::ClientResponse;
using testing::fetch;
using testing::RunningServer;

struct PeerList {
  std::vector<std::string> peers;
};
constexpr auto json_schema(json::Tag<PeerList>) {
  // Declared far above the default, so that only the budget bounds it.
  return json::record<PeerList>("PeerList",
                                json::field<json::ListOf<json::Codec<std::string>, 1u << 20>>("peers", &PeerList::peers));
}

// 2 MiB of short ids: some 190,000, 8 MiB decoded (their slots).
std::string many_peers() {
  std::string body = R"({"peers":[)";
  for (std::size_t i = 0; body.size() < 2 * 1024 * 1024 - 16; ++i) body += i ? R"(,"pppppppp")" : R"("pppppppp")";
  return body + "]}";
}

Router peer_router(std::atomic<std::size_t>& largest_read) {
  Router router;
  router.post("/peers", [&largest_read](Request& request) -> asio::awaitable<Reply> {
    auto body = json_body<PeerList>(request);
    if (auto* refusal = std::get_if<Response>(&body)) co_return std::move(*refusal);
    const std::size_t n = std::get<PeerList>(body).peers.size();
    std::size_t seen = largest_read.load();
    while (n > seen && !largest_read.compare_exchange_weak(seen, n)) {
    }
    co_return text_response(bhttp::status::ok, std::to_string(n));
  });
  return router;
}

TEST(DecodedBody, IsTakenFromTheBodyBudgetAndGivenBackWithTheBody) {
  const std::string body = many_peers();
  struct Case {
    std::size_t budget;
    unsigned status;
  };
  // 2 MiB for the bytes and 8 MiB for the decoded form.
  for (const Case c : {Case{16u << 20, 200u}, Case{6u << 20, 503u}}) {
    SCOPED_TRACE(c.budget);
    std::atomic<std::size_t> largest{0};
    ServerLimits limits;
    limits.body_budget = c.budget;
    RunningServer server(peer_router(largest), {}, 2, limits);
    const ClientResponse answer = fetch(server.port(), bhttp::verb::post, "/peers", body);
    EXPECT_EQ(answer.result_int(), c.status) << answer.body().substr(0, 200);
    if (c.status == 503) {
      EXPECT_EQ(answer.body(), "Too many request bodies in flight");
      EXPECT_EQ(answer[bhttp::field::retry_after], "1");
    }
    // The bytes and the form both come back once the request is done.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (server.server().body_bytes_in_flight() != 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(server.server().body_bytes_in_flight(), 0u);
  }
}

TEST(DecodedBody, ConcurrentLargeBodiesHoldNoMoreThanTheBudget) {
  // 16 callers at once against a 24 MiB budget: each body and its form
  // need about 10 MiB, so at most two are served at a time and the rest
  // are refused, never held.
  const std::string body = many_peers();
  std::atomic<std::size_t> largest{0};
  ServerLimits limits;
  limits.body_budget = 24u << 20;
  RunningServer server(peer_router(largest), {}, 4, limits);
  std::vector<std::future<unsigned>> callers;
  for (int i = 0; i < 16; ++i) {
    callers.push_back(std::async(std::launch::async, [&] {
      return static_cast<unsigned>(fetch(server.port(), bhttp::verb::post, "/peers", body).result_int());
    }));
  }
  int served = 0, refused = 0;
  for (auto& c : callers) {
    const unsigned status = c.get();
    EXPECT_TRUE(status == 200 || status == 503) << status;
    (status == 200 ? served : refused) += 1;
  }
  EXPECT_GE(served, 1);
  EXPECT_EQ(served + refused, 16);
  EXPECT_LE(server.server().body_bytes_in_flight(), limits.body_budget);
}

}  // namespace decoded_body_test
}  // namespace kovra::api::http
