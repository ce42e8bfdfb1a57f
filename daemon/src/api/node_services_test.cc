/*
 * Exercises the node status, log and participation routes over loopback, calls the participation
 * policy and the log ring directly, and checks how the server task ends when its port is taken.
 * Tests built on the fixture change flags, counters or locked records in state_ and read the
 * effect in a reply, or send a request and look for its effect in state_. A test that locks a
 * record has to let go before it waits for a reply that needs the same record.
 */
#include <chrono>
#include <cmath>
#include <filesystem>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "api/control_router.h"
#include "api/control_router_test_support.h"
#include "api/http/test_client.h"
#include "api/node_log_ring.h"
#include "api/participation.h"
#include "core/log.h"

namespace kovra::api {
namespace node_services_test {

using http::bhttp::status;
using http::bhttp::verb;
using http::testing::fetch;

// Runs a coroutine to its end on a context of its own.
template <typename T>
T run(boost::asio::awaitable<T> a) {
  boost::asio::io_context ioc;
  auto f = boost::asio::co_spawn(ioc, std::move(a), boost::asio::use_future);
  ioc.run();
  return f.get();
}

class NodeServicesTest : public testing::ControlRouterTest {
 protected:
  // The key and peer id set here reappear in the status bodies that tests compare as text, so a
  // change has to be made in both places.
  NodeServicesTest() : ControlRouterTest("node_services_reputation.json") {
    state_.wallet_address = state_.node_pubkey = std::string(64, 'a');
    state_.topology->try_lock().value()->kovra_peer_id = "12D3KooWTestPeer";
  }
};

TEST_F(NodeServicesTest, FreshNodeStatus) {
  EXPECT_TRUE(check_participation(state_).ok());
  auto res = fetch(port(), verb::get, "/node/status");
  EXPECT_EQ(res.result(), status::ok);
  EXPECT_EQ(res[http::bhttp::field::content_type], "application/json");
  // The cutoff is a 32-bit float widened to a double before it is written, so 0.85 reads
  // 0.8500000238418579, while 0.5 is exact in both and stays short.
  EXPECT_EQ(res.body(),
            "{\"capacity\":100,\"current_load\":0,\"health_status\":\"healthy\",\"latency_ms\":0,"
            "\"node_public_key\":\"" + std::string(64, 'a') + "\",\"node_role\":\"gateway\",\"ok\":true,"
            "\"participation_enabled\":true,\"peer_id\":\"12D3KooWTestPeer\",\"recent_logs\":[],"
            "\"resource_policy\":{\"idle_only_mode\":false,\"load_threshold_cutoff\":0.8500000238418579,"
            "\"max_cpu_usage\":0.5,\"max_gpu_usage\":0.5}}");
  EXPECT_EQ(fetch(port(), verb::get, "/node/logs").body(), R"({"logs":[],"ok":true})");
}

TEST_F(NodeServicesTest, StatusCarriesTheRingAndOddFigures) {
  state_.node_logs->try_lock().value()->assign({"1 first", "2 quote \" and\ttab", "3 \x01"});
  state_.participation_enabled->store(false);
  state_.load->store(7);
  state_.capacity->store(0);
  state_.latency_ms->store(4294967295u);
  // The role and the policy are changed on a copy, and a second server answers from it, so state_
  // keeps its own. The figures above are set before the copy is made.
  AppState odd = state_;
  odd.node_role = "kovra";
  // JSON has no NaN, so the NaN cutoff is written as null. 0.1f shows its widened form
  // 0.10000000149011612, and 1.0f keeps a decimal point.
  odd.resource_policy = {1.0f, 0.1f, true, std::nanf("")};
  http::testing::RunningServer server(build_control_router(odd));
  EXPECT_EQ(fetch(server.port(), verb::get, "/node/status").body(),
            "{\"capacity\":0,\"current_load\":7,\"health_status\":\"paused\",\"latency_ms\":4294967295,"
            "\"node_public_key\":\"" + std::string(64, 'a') + "\",\"node_role\":\"kovra\",\"ok\":true,"
            "\"participation_enabled\":false,\"peer_id\":\"12D3KooWTestPeer\","
            "\"recent_logs\":[\"1 first\",\"2 quote \\\" and\\ttab\",\"3 \\u0001\"],"
            "\"resource_policy\":{\"idle_only_mode\":true,\"load_threshold_cutoff\":null,"
            "\"max_cpu_usage\":1.0,\"max_gpu_usage\":0.10000000149011612}}");
}

// A status request meets a lock someone else holds: for a moment (it tries
// again) and for long (it queues). Either way it answers once the lock is
// free, with what the holder left behind.
TEST_F(NodeServicesTest, StatusWaitsOutABusyLock) {
  struct Case {
    bool hold_topology;
    std::chrono::milliseconds hold;
  };
  const Case cases[] = {{true, std::chrono::milliseconds(5)},
                        {false, std::chrono::milliseconds(5)},
                        {true, std::chrono::milliseconds(300)},
                        {false, std::chrono::milliseconds(300)}};
  for (const Case& c : cases) {
    auto topology = c.hold_topology ? state_.topology->try_lock() : std::nullopt;
    auto ring = c.hold_topology ? std::nullopt : state_.node_logs->try_lock();
    ASSERT_TRUE(topology || ring);
    auto started = std::chrono::steady_clock::now();
    // The request runs on its own thread because fetch blocks until the reply, and this thread
    // must stay free to release the lock.
    auto answer = std::async(std::launch::async, [&] { return fetch(port(), verb::get, "/node/status"); });
    std::this_thread::sleep_for(c.hold);
    // Written just before the release: the reply can carry this text only if the handler read the
    // record after the lock was given up.
    if (topology) (*topology)->kovra_peer_id = "12D3KooWChanged";
    if (ring) (*ring)->push_back("9 held");
    // Both guards go before answer.get(); waiting with the lock still held would leave the request
    // and this thread blocked on each other.
    topology.reset();
    ring.reset();
    std::string body = answer.get().body();
    EXPECT_GE(std::chrono::steady_clock::now() - started, c.hold);
    EXPECT_NE(body.find(c.hold_topology ? "\"peer_id\":\"12D3KooWChanged\"" : "\"9 held\""), std::string::npos)
        << body;
  }
}

TEST_F(NodeServicesTest, ToggleOffPausesTheNodeAndLogsIt) {
  auto res = fetch(port(), verb::post, "/node/toggle-participation", R"({"enabled": false})");
  EXPECT_EQ(res.body(), R"({"ok":true,"participation_enabled":false})");
  EXPECT_EQ(check_participation(state_).error().message(), "node participation disabled");
  std::string status_body = fetch(port(), verb::get, "/node/status").body();
  EXPECT_NE(status_body.find("\"health_status\":\"paused\""), std::string::npos);
  EXPECT_NE(status_body.find("\"participation_enabled\":false"), std::string::npos);
  auto ring = state_.node_logs->try_lock();
  ASSERT_TRUE(ring && (*ring)->size() == 1);
  const std::string& line = (*ring)->back();
  EXPECT_TRUE(line.ends_with(" participation toggled to false")) << line;
  // Tells milliseconds from seconds: a present-day stamp is above 1.6 trillion in milliseconds but
  // only about 1.7 billion in seconds.
  EXPECT_GT(std::stoull(line.substr(0, line.find(' '))), 1'600'000'000'000ull);
  // The next toggle appends to this ring and could not finish while the lock is kept here.
  ring->release();
  // Setting the same value again still logs a line.
  fetch(port(), verb::post, "/node/toggle-participation", R"({"enabled": false})");
  EXPECT_EQ(state_.node_logs->try_lock().value()->size(), 2u);
}

TEST_F(NodeServicesTest, ToggleBodiesTheReaderRefuses) {
  struct Case {
    std::string body, content_type;
    status want;
    std::string prefix;
  };
  // The rows follow the reader's stages: a wrong content type gives 415, text that is not JSON
  // gives 400, and sound JSON of the wrong shape gives 422. The last row puts 200 nested arrays
  // under a key the handler does not use and fails as a parse error, although enabled itself is
  // well formed.
  std::vector<Case> cases = {
      {R"({"enabled": false})", "text/plain", status::unsupported_media_type,
       "Expected request with `Content-Type: application/json`"},
      {R"({"enabled": false})", "", status::unsupported_media_type,
       "Expected request with `Content-Type: application/json`"},
      {R"({"enabled": fal)", "application/json", status::bad_request, "Failed to parse the request body as JSON: "},
      {R"({})", "application/json", status::unprocessable_entity,
       "Failed to deserialize the JSON body into the target type: "},
      {R"({"enabled": "no"})", "application/json", status::unprocessable_entity,
       "Failed to deserialize the JSON body into the target type: "},
      // An unknown key's value is held to the nesting limit too.
      {"{\"x\":" + std::string(200, '[') + std::string(200, ']') + ",\"enabled\":false}", "application/json",
       status::bad_request, "Failed to parse the request body as JSON: x: recursion limit exceeded"},
  };
  for (const Case& c : cases) {
    auto res = fetch(port(), verb::post, "/node/toggle-participation", c.body, c.content_type);
    EXPECT_EQ(res.result(), c.want) << c.body;
    EXPECT_TRUE(res.body().starts_with(c.prefix)) << res.body();
    EXPECT_EQ(res[http::bhttp::field::content_type], "text/plain; charset=utf-8");
  }
  // A refused body must leave no trace: after all the rows the flag is still on and no toggle line
  // has been logged.
  EXPECT_TRUE(state_.participation_enabled->load());
  EXPECT_TRUE(state_.node_logs->try_lock().value()->empty());
  // ... but not to the range of a double: a number it never reads is fine.
  auto res = fetch(port(), verb::post, "/node/toggle-participation", R"({"x":1e400,"enabled":false})");
  EXPECT_EQ(res.result(), status::ok) << res.body();
  EXPECT_FALSE(state_.participation_enabled->load());
}

TEST_F(NodeServicesTest, ParticipationPolicy) {
  struct Case {
    bool enabled, idle_only;
    uint32_t capacity, load;
    float cutoff;
    std::string refusal;  // empty: accepted
  };
  // The cutoff must be exceeded, not just met: 85 of 100 passes at 0.85 and 86 does not. With zero
  // capacity a load of 1 is refused and a load of 0 accepted. The sixth row breaks the idle-only
  // rule too, yet disabled participation is what gets reported. A NaN cutoff compares false with
  // any load, so even 100 of 100 passes.
  std::vector<Case> cases = {
      {true, false, 100, 85, 0.85f, ""},
      {true, false, 100, 86, 0.85f, "load threshold cutoff reached"},
      {true, false, 0, 1, 0.85f, "load threshold cutoff reached"},
      {true, false, 0, 0, 0.85f, ""},
      {true, true, 100, 1, 0.85f, "idle_only_mode enabled and node is busy"},
      {false, true, 100, 1, 0.85f, "node participation disabled"},
      {true, false, 100, 100, std::nanf(""), ""},
  };
  for (const Case& c : cases) {
    state_.participation_enabled->store(c.enabled);
    state_.resource_policy.idle_only_mode = c.idle_only;
    state_.resource_policy.load_threshold_cutoff = c.cutoff;
    state_.capacity->store(c.capacity);
    state_.load->store(c.load);
    Status st = check_participation(state_);
    EXPECT_EQ(st.ok() ? "" : st.error().message(), c.refusal) << c.load << "/" << c.capacity;
  }
}

TEST_F(NodeServicesTest, LogRingKeepsTheNewestTwoHundred) {
  // The closure is a temporary that lives until run() returns, so the coroutine's captured
  // references stay valid across each co_await.
  run([&]() -> boost::asio::awaitable<int> {
    for (int i = 1; i <= 201; ++i) co_await push_node_log(state_, "line " + std::to_string(i));
    co_await push_node_log(state_, "");
    co_return 0;
  }());
  auto ring = state_.node_logs->try_lock();
  ASSERT_EQ((*ring)->size(), 200u);
  EXPECT_TRUE((*ring)->front().ends_with(" line 3"));
  EXPECT_TRUE((*ring)->at(198).ends_with(" line 201"));
  // Empty text still leaves the stamp and the separating space, so the line's first space is also
  // its last character.
  const std::string& empty = (*ring)->back();
  EXPECT_EQ(empty.back(), ' ');
  EXPECT_EQ(empty.find(' '), empty.size() - 1);
  ring->release();
  std::string body = fetch(port(), verb::get, "/node/logs").body();
  EXPECT_TRUE(body.starts_with("{\"logs\":[\"")) << body.substr(0, 40);
  EXPECT_TRUE(body.ends_with(" \"],\"ok\":true}"));
}

TEST_F(NodeServicesTest, RouteTableAnswers) {
  // A known path with the wrong method is 405, and an unknown path is 404. OPTIONS is answered 200
  // even on a path that refuses GET.
  EXPECT_EQ(fetch(port(), verb::post, "/health", "{}").result(), status::method_not_allowed);
  auto wrong = fetch(port(), verb::get, "/signed/register-node");
  EXPECT_EQ(wrong.result(), status::method_not_allowed);
  EXPECT_EQ(wrong[http::bhttp::field::allow], "POST");
  EXPECT_EQ(fetch(port(), verb::get, "/nowhere").result(), status::not_found);
  EXPECT_EQ(fetch(port(), verb::options, "/signed/register-node").result(), status::ok);
  EXPECT_EQ(fetch(port(), verb::get, "/peers").result(), status::ok);
  // HEAD is answered on a GET route with the same status and a non-zero length header, but no
  // body.
  auto head = fetch(port(), verb::head, "/node/status");
  EXPECT_EQ(head.result(), status::ok);
  EXPECT_EQ(head.body(), "");
  EXPECT_NE(head[http::bhttp::field::content_length], "0");
}

TEST(ControlPlaneServer, PortInUseEndsTheTaskWithTheBindText) {
  boost::asio::io_context ioc;
  // Port 0 lets the system pick a free port; taken keeps it bound for the whole test, so the
  // server's own bind must fail. No accept is pending on it, so it does not keep ioc.run() from
  // returning.
  boost::asio::ip::tcp::acceptor taken(ioc, {boost::asio::ip::address_v4::loopback(), 0});
  uint16_t port = taken.local_endpoint().port();
  std::vector<std::string> lines;
  log::set_sink([&](std::string_view l) { lines.emplace_back(l); });
  ::testing::internal::CaptureStderr();
  AppState state = make_app_state(::testing::TempDir() + "bind_reputation.json");
  boost::asio::co_spawn(ioc, run_control_plane_server(state, boost::asio::ip::address_v4::loopback(), port),
                        boost::asio::detached);
  ioc.run();  // returns: the task ended
  std::string err = ::testing::internal::GetCapturedStderr();
  log::set_sink({});
  EXPECT_TRUE(err.starts_with("failed to bind control-plane port: ")) << err;
  // The starting line is logged before the bind fails, and the failure itself goes to stderr and
  // not to the log, so one line is all there is.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("control-plane HTTP server starting"), std::string::npos);
  EXPECT_NE(lines[0].find("\"addr\":\"127.0.0.1:" + std::to_string(port) + "\""), std::string::npos) << lines[0];
}

}  // namespace node_services_test
}  // namespace kovra::api
