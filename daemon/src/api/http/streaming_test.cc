#include <sys/socket.h>

#include <chrono>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "api/http/event_stream.h"
#include "api/http/server.h"
#include "api/http/websocket.h"

namespace kovra::api::http {
namespace {

using asio::ip::tcp;

Router streaming_router() {
  Router r;
  r.post("/events", [](Request& req) -> asio::awaitable<Reply> {
    std::string prompt = req.message.body();
    auto events = co_await EventStream::open(req);
    if (!events.ok()) co_return Reply::taken_over();
    co_await events->send("{\"echo\":\"" + prompt + "\"}");
    co_await events->send("two\nlines");
    co_await events->send("[DONE]");
    co_await events->close();
    co_return Reply::taken_over();
  });
  r.get("/ws", [](Request& req) -> asio::awaitable<Reply> {
    if (auto refusal = websocket_refusal(req)) co_return std::move(*refusal);
    auto ws = co_await accept_websocket(req);
    if (!ws.ok()) co_return Reply::taken_over();
    beast::flat_buffer buf;
    while (true) {
      auto [ec, n] = co_await ws->async_read(buf, asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      std::string text = "echo:" + beast::buffers_to_string(buf.data());
      buf.consume(buf.size());
      auto [wec, wn] = co_await ws->async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
      if (wec) break;
    }
    co_return Reply::taken_over();
  });
  r.get("/plain", [](Request&) -> asio::awaitable<Reply> { co_return json_response("{}"); });
  return r;
}

class StreamingTest : public ::testing::Test {
 protected:
  virtual ServerLimits limits() const { return {}; }
  void SetUp() override {
    server_ = std::make_unique<HttpServer>(streaming_router(), CorsPolicy::from_setting("https://ui.example"),
                                           limits());
    ASSERT_TRUE(server_->bind(ioc_.get_executor(), {asio::ip::address_v4::loopback(), 0}).ok());
    port_ = server_->local_endpoint().port();
    asio::co_spawn(ioc_, server_->serve(), asio::detached);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  void TearDown() override {
    asio::post(ioc_, [this] { server_->close(); });
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }

  asio::io_context ioc_, client_;
  std::unique_ptr<HttpServer> server_;
  std::vector<std::thread> threads_;
  uint16_t port_ = 0;
};

TEST_F(StreamingTest, ServerSentEventsArriveChunkedAndTheConnectionCloses) {
  tcp::socket s(client_);
  s.connect({asio::ip::address_v4::loopback(), port_});
  bhttp::request<bhttp::string_body> req(bhttp::verb::post, "/events", 11);
  req.set(bhttp::field::host, "x");
  req.set(bhttp::field::origin, "https://ui.example");
  req.body() = "hi";
  req.prepare_payload();
  bhttp::write(s, req);
  beast::flat_buffer buf;
  bhttp::response<bhttp::string_body> res;
  bhttp::read(s, buf, res);
  EXPECT_EQ(res.result(), bhttp::status::ok);
  EXPECT_EQ(res[bhttp::field::content_type], "text/event-stream");
  EXPECT_EQ(res[bhttp::field::access_control_allow_origin], "https://ui.example");
  EXPECT_TRUE(res.chunked());
  EXPECT_EQ(res.body(), "data: {\"echo\":\"hi\"}\n\ndata: two\ndata: lines\n\ndata: [DONE]\n\n");
  beast::error_code ec;
  char c;
  s.read_some(asio::buffer(&c, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
}

TEST_F(StreamingTest, WebSocketUpgradeThenMessagesBothWays) {
  beast::websocket::stream<tcp::socket> ws(client_);
  ws.next_layer().connect({asio::ip::address_v4::loopback(), port_});
  beast::websocket::response_type upgrade;
  ws.set_option(beast::websocket::stream_base::decorator(
      [](beast::websocket::request_type& r) { r.set(bhttp::field::origin, "https://ui.example"); }));
  ws.handshake(upgrade, "127.0.0.1", "/ws");
  EXPECT_EQ(upgrade.result(), bhttp::status::switching_protocols);
  EXPECT_EQ(upgrade[bhttp::field::access_control_allow_origin], "https://ui.example");
  for (std::string msg : std::vector<std::string>{"one", "two", std::string(70000, 'w')}) {
    ws.write(asio::buffer(msg));
    beast::flat_buffer buf;
    ws.read(buf);
    EXPECT_EQ(beast::buffers_to_string(buf.data()), "echo:" + msg);
  }
  ws.close(beast::websocket::close_code::normal);
}

TEST_F(StreamingTest, PlainGetOnTheWebSocketRouteIsRefusedAndTheConnectionLives) {
  tcp::socket s(client_);
  s.connect({asio::ip::address_v4::loopback(), port_});
  beast::flat_buffer buf;
  for (std::string target : {"/ws", "/plain"}) {
    bhttp::request<bhttp::string_body> req(bhttp::verb::get, target, 11);
    req.set(bhttp::field::host, "x");
    bhttp::write(s, req);
    bhttp::response<bhttp::string_body> res;
    bhttp::read(s, buf, res);
    if (target == "/ws") {
      EXPECT_EQ(res.result(), bhttp::status::bad_request);
      EXPECT_EQ(res.body(), "Connection header did not include 'upgrade'");
    } else {
      EXPECT_EQ(res.body(), "{}");
    }
  }
}

class IdleWebSocketTest : public StreamingTest {
 protected:
  ServerLimits limits() const override {
    ServerLimits l;
    l.websocket_idle_timeout = std::chrono::milliseconds(400);
    return l;
  }
};

// A session that keeps talking outlives the idle limit; once its client
// falls silent, the server closes it.
TEST_F(IdleWebSocketTest, SilentSessionIsClosedAndATalkativeOneLives) {
  beast::websocket::stream<tcp::socket> ws(client_);
  ws.next_layer().connect({asio::ip::address_v4::loopback(), port_});
  timeval tv{15, 0};
  setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ws.handshake("127.0.0.1", "/ws");
  const auto talk_start = std::chrono::steady_clock::now();
  for (int i = 0; i < 6; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    ws.write(asio::buffer(std::to_string(i)));
    beast::flat_buffer buf;
    ws.read(buf);
    EXPECT_EQ(beast::buffers_to_string(buf.data()), "echo:" + std::to_string(i));
  }
  EXPECT_GT(std::chrono::steady_clock::now() - talk_start, std::chrono::milliseconds(800));

  const auto t0 = std::chrono::steady_clock::now();
  beast::flat_buffer buf;
  beast::error_code ec;
  ws.read(buf, ec);
  EXPECT_TRUE(ec) << "the server closed the silent session";
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
}

}  // namespace
}  // namespace kovra::api::http
