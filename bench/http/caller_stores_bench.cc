// The stores that any caller fills with texts of its own choosing, filled to
// their worst case through the real control server on loopback, with the
// longest texts each one takes:
//
//   - private-mesh groups: every group full of members of the longest text,
//     each group with the longest label; then GET "/private-mesh/groups";
//   - client API keys added by the admin, each of the longest text, until
//     the set refuses more;
//   - the work queue: items with the longest request id and prompt the
//     broadcast route takes; then one GET "/pop-work".
//
// Reported per store: the resident memory the full store added to this
// process, and what reading it back costs. Run by hand:
//   caller_stores_bench
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "api/admin_api_keys.h"
#include "api/app_state.h"
#include "api/control_router.h"
#include "api/http/test_client.h"
#include "network/private_mesh.h"
#include "wire/caller_texts.h"
#include "process_memory.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using Clock = std::chrono::steady_clock;

using kovra::bench::rss_mib;

// One keep-alive connection.
class Client {
 public:
  explicit Client(uint16_t port) : stream_(io_) {
    stream_.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port));
  }
  // Sends one request, blocks until the whole response is in, and returns its status code. A
  // refusal such as a 4xx is an ordinary return value; connection and parse errors throw, as these
  // Beast overloads take no error_code.
  int call(bhttp::verb method, const std::string& target, const std::string& body = "",
           const std::vector<std::pair<std::string, std::string>>& headers = {}, std::string* reply = nullptr) {
    bhttp::request<bhttp::string_body> req(method, target, 11);
    req.set(bhttp::field::host, "127.0.0.1");
    if (method == bhttp::verb::post) req.set(bhttp::field::content_type, "application/json");
    for (const auto& [name, value] : headers) req.set(name, value);
    req.body() = body;
    // Sets Content-Length from the body, so it has to come after the body is assigned.
    req.prepare_payload();
    req.keep_alive(true);
    bhttp::write(stream_, req);
    bhttp::response_parser<bhttp::string_body> parser;
    // Beast limits response bodies by default, and reading a listing of full groups could fail on
    // that limit.
    parser.body_limit(boost::none);
    // buffer_ is a member because a read may take in bytes past the end of one response, and those
    // belong to the next call on the connection.
    bhttp::read(stream_, buffer_, parser);
    if (reply != nullptr) *reply = parser.get().body();
    return static_cast<int>(parser.get().result_int());
  }

 private:
  // Declared before stream_, which is built on it and must be destroyed first.
  asio::io_context io_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
};

// Left-pads i to exactly width characters: padded(42, 5, 'k') gives "kkk42". With one width and a
// fill that is no digit, different numbers give different texts. width must be at least the number
// of digits, or the subtraction wraps around.
std::string padded(std::size_t i, std::size_t width, char fill) {
  std::string n = std::to_string(i);
  return std::string(width - n.size(), fill) + n;
}

struct Node {
  Node()
      : state(kovra::api::make_app_state((std::filesystem::temp_directory_path() / "caller_stores_bench.json").string())),
        server(kovra::api::build_control_router(state)) {}
  // Members are initialised in the order declared, and the router is built from state, so state
  // has to stay above server.
  kovra::api::AppState state;
  kovra::api::http::testing::RunningServer server;
};

void BM_PrivateMeshFull(benchmark::State& state) {
  for (auto _ : state) {
    Node node;
    Client client(node.server.port());
    const kovra::network::PrivateMeshRegistry::Limits limits;
    // Hands freed heap back to the system before the baseline. The same call before the second
    // reading keeps request leftovers from counting as stored data.
    malloc_trim(0);
    const double before = rss_mib();
    int refused = 0;
    for (std::size_t g = 0; g < limits.max_groups; ++g) {
      for (std::size_t m = 0; m < limits.max_members; ++m) {
        // The api_key picks the group, and the member number runs on across groups, so no member
        // text repeats: with 10 members a group, group 2 would start at 20.
        const std::string body = R"({"api_key":"key-)" + std::to_string(g) + R"(","node_pubkey_hex":")" +
                                 padded(g * limits.max_members + m, kovra::wire::kMaxMeshMemberBytes, 'm') +
                                 R"(","label":")" + std::string(kovra::wire::kMaxMeshLabelBytes, 'l') + R"("})";
        // Refusals are counted rather than fatal; a number above 0 in the report means the store
        // holds less than the limits allow.
        if (client.call(bhttp::verb::post, "/private-mesh/register", body) != 200) ++refused;
      }
    }
    malloc_trim(0);
    const double full = rss_mib();
    std::string listing;
    const auto t0 = Clock::now();
    client.call(bhttp::verb::get, "/private-mesh/groups", "", {}, &listing);
    const double listing_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    // Read without a trim while listing is still alive, so it includes the client's own copy of
    // the reply and whatever the allocator kept from building it.
    const double peak_after_listing = rss_mib();
    std::printf("private mesh: %zu groups x %zu members of %zu bytes, labels of %zu: +%.1f MiB resident; "
                "GET /private-mesh/groups %.1f MiB in %.0f ms (resident then +%.1f MiB); %d refused\n",
                limits.max_groups, limits.max_members, kovra::wire::kMaxMeshMemberBytes,
                kovra::wire::kMaxMeshLabelBytes, full - before, listing.size() / 1048576.0, listing_ms,
                peak_after_listing - before, refused);
    state.counters["store_mib"] = full - before;
    state.counters["listing_mib"] = listing.size() / 1048576.0;
    state.counters["listing_ms"] = listing_ms;
  }
}
// One iteration is a complete fill on a fresh node, and the counters hold that single run's
// figures.
BENCHMARK(BM_PrivateMeshFull)->Iterations(1)->Unit(benchmark::kSecond);

void BM_AdminKeysFull(benchmark::State& state) {
  for (auto _ : state) {
    Node node;
    // Has to match the x-kovra-admin header sent with each key below.
    node.state.admin_key = "bench-admin";
    Client client(node.server.port());
    malloc_trim(0);
    const double before = rss_mib();
    std::size_t added = 0;
    int refused = 0;
    // Goes ten past the cap, so if the cap holds at least ten requests are refused, and the report
    // shows where the set stopped.
    for (std::size_t i = 0; i < kovra::api::kMaxApiKeys + 10; ++i) {
      const std::string body = R"({"key":")" + padded(i, kovra::wire::kMaxApiKeyBytes, 'k') + R"("})";
      if (client.call(bhttp::verb::post, "/admin/api-keys", body, {{"x-kovra-admin", "bench-admin"}}) == 200) {
        ++added;
      } else {
        ++refused;
      }
    }
    malloc_trim(0);
    const double full = rss_mib();
    std::printf("client API keys: %zu of %zu bytes added, %d refused: +%.1f MiB resident\n", added,
                kovra::wire::kMaxApiKeyBytes, refused, full - before);
    state.counters["store_mib"] = full - before;
  }
}
BENCHMARK(BM_AdminKeysFull)->Iterations(1)->Unit(benchmark::kSecond);

// Posts 2,048 items. Their ids and prompts alone come to 2,048 * (128 + 16,000) bytes = 31.5 MiB,
// a floor for the growth if the queue keeps them all.
void BM_WorkQueueFull(benchmark::State& state) {
  for (auto _ : state) {
    Node node;
    Client client(node.server.port());
    malloc_trim(0);
    const double before = rss_mib();
    const std::string prompt(16000, 'p');
    for (std::size_t i = 0; i < 2048; ++i) {
      client.call(bhttp::verb::post, "/broadcast-work",
                  R"({"request_id":")" + padded(i, 128, 'r') + R"(","prompt_context":")" + prompt +
                      R"(","min_tokens":1})");
    }
    malloc_trim(0);
    // Taken before the pop, so the item handed out below is still part of the figure.
    const double full = rss_mib();
    std::string item;
    client.call(bhttp::verb::get, "/pop-work", "", {}, &item);
    // The pop has already removed one item, so 1 is added back to give the count that full was
    // measured with. Counting the queue itself matters because the statuses of the posts are not
    // checked.
    const std::size_t kept = node.state.work_queue->try_lock().value()->size() + 1;
    std::printf("work queue: %zu items of a 128-byte id and a 16,000-byte prompt: +%.1f MiB resident; "
                "GET /pop-work handed out %zu bytes\n",
                kept, full - before, item.size());
    state.counters["store_mib"] = full - before;
    state.counters["item_bytes"] = static_cast<double>(item.size());
  }
}
BENCHMARK(BM_WorkQueueFull)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
