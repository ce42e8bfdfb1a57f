// The telemetry server on 127.0.0.1 with a real Beast WebSocket client.
#include "telemetry_ws/telemetry_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <regex>
#include <thread>

#include "core/clock.h"

namespace kovra::telemetry {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Three peers, one verified, default capacity and load.
class FixedSource : public TelemetrySource {
 public:
  asio::awaitable<TelemetryReading> read() override {
    reads.fetch_add(1);
    co_return TelemetryReading{3, 1, 100, 0, now_ms()};
  }
  std::atomic<int> reads{0};
};

// A server on 127.0.0.1 with an ephemeral port, run on two threads.
class TelemetryServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto acceptor = bind_telemetry_listener(loop_.get_executor(), {asio::ip::make_address("127.0.0.1"), 0});
    ASSERT_TRUE(acceptor.ok()) << acceptor.error().message();
    port_ = acceptor->local_endpoint().port();
    served_ = asio::co_spawn(loop_, serve_telemetry_connections(std::move(acceptor.value()), source_), asio::use_future);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { loop_.run(); });
  }
  void TearDown() override {
    loop_.stop();
    for (auto& t : threads_) t.join();
  }

  // Waits until the server holds no session (each holds the source).
  bool sessions_end_within(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      // The accept loop and this fixture hold one reference each.
      if (source_.use_count() <= 2) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  http::response<http::string_body> plain_get(const std::string& target, bool upgrade_headers = false) {
    asio::io_context io;
    beast::tcp_stream stream(io);
    stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, "127.0.0.1");
    if (upgrade_headers) req.set(http::field::upgrade, "websocket");
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(stream, buffer, res);
    return res;
  }

  asio::io_context loop_;
  std::shared_ptr<FixedSource> source_ = std::make_shared<FixedSource>();
  std::future<Status> served_;
  std::vector<std::thread> threads_;
  uint16_t port_ = 0;
};

TEST_F(TelemetryServerTest, FirstFrameAtOnceNextAboutTwoSecondsLaterCloseEndsSession) {
  asio::io_context io;
  websocket::stream<beast::tcp_stream> ws(io);
  beast::get_lowest_layer(ws).expires_after(10s);
  beast::get_lowest_layer(ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
  const auto opened = std::chrono::steady_clock::now();
  ws.handshake("127.0.0.1", "/telemetry/ws");

  beast::flat_buffer buffer;
  ws.read(buffer);
  const auto first = std::chrono::steady_clock::now();
  EXPECT_TRUE(ws.got_text());
  const std::string frame = beast::buffers_to_string(buffer.data());
  EXPECT_TRUE(std::regex_match(
      frame, std::regex(R"(\{"connected_peers":3,"active_scouts":1,"global_tflops":2\.5,"sampled_at_ms":[1-9][0-9]*\})")))
      << frame;
  EXPECT_LT(first - opened, 1s);

  // Frames the client sends are read and ignored.
  ws.text(true);
  ws.write(asio::buffer(std::string("please stop")));
  ws.ping({});
  buffer.clear();
  ws.read(buffer);
  const auto second = std::chrono::steady_clock::now();
  EXPECT_GT(second - first, 1s);
  EXPECT_LT(second - first, 5s);
  EXPECT_TRUE(beast::buffers_to_string(buffer.data()).starts_with(R"({"connected_peers":3,)"));

  // Returns once the server has answered the Close frame; then the session
  // is gone.
  beast::error_code ec;
  ws.close(websocket::close_code::normal, ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_TRUE(sessions_end_within(2s));
  EXPECT_GE(source_->reads.load(), 2);
}

TEST_F(TelemetryServerTest, DroppedClientEndsSessionOnNextSend) {
  {
    asio::io_context io;
    websocket::stream<beast::tcp_stream> ws(io);
    beast::get_lowest_layer(ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    ws.handshake("127.0.0.1", "/telemetry/ws");
    beast::flat_buffer buffer;
    ws.read(buffer);
    // Leaves without a Close frame.
  }
  EXPECT_TRUE(sessions_end_within(5s));
}

TEST_F(TelemetryServerTest, NonUpgradeRequestsStartNoSession) {
  auto res = plain_get("/telemetry/ws");
  EXPECT_EQ(res.result(), http::status::bad_request);
  EXPECT_EQ(plain_get("/telemetry/ws", /*upgrade_headers=*/true).result(), http::status::bad_request);
  EXPECT_EQ(plain_get("/").result(), http::status::not_found);
  EXPECT_EQ(plain_get("/metrics").result(), http::status::not_found);
  EXPECT_EQ(source_->reads.load(), 0);
  EXPECT_TRUE(sessions_end_within(2s));
}

TEST(TelemetryServer, TakenPortReportsBindFailureAndReturns) {
  asio::io_context loop;
  auto holder = bind_telemetry_listener(loop.get_executor(), {asio::ip::make_address("127.0.0.1"), 0});
  ASSERT_TRUE(holder.ok());
  const uint16_t taken = holder->local_endpoint().port();
  auto second = bind_telemetry_listener(loop.get_executor(), {asio::ip::make_address("127.0.0.1"), taken});
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "Address already in use");

  testing::internal::CaptureStderr();
  auto done = asio::co_spawn(loop, run_telemetry_ws_server(std::make_shared<FixedSource>(), taken, "127.0.0.1"),
                             asio::use_future);
  loop.run();
  done.get();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "failed to bind telemetry websocket port: Address already in use\n");
}

}  // namespace
}  // namespace kovra::telemetry
