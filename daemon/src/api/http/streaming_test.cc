/*
 * Drives a real HttpServer over loopback with blocking clients, covering server-sent events,
 * WebSocket echo, upgrade refusals, idle closing and the shared body budget. The handlers run on
 * two threads inside one io_context, while the test thread does the client's reads and writes.
 * Fixtures differ by the ServerLimits they return, which SetUp reads as it builds the server.
 * Since the server gives back budget on its own threads, the tests poll for the byte count rather
 * than read it once.
 */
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
#include "api/http/test_client.h"
#include "api/http/websocket.h"

namespace kovra::api::http {
namespace streaming_test {

using testing::client_frame;

using asio::ip::tcp;

Router streaming_router() {
  Router r;
  r.post("/events", [](Request& req) -> asio::awaitable<Reply> {
    std::string prompt = req.message.body();
    auto events = co_await EventStream::open(req);
    if (!events.ok()) co_return Reply::taken_over();
    co_await events->send("{\"echo\":\"" + prompt + "\"}");
    // A payload with a line break must still arrive as one event, with a data line for each half.
    co_await events->send("two\nlines");
    co_await events->send("[DONE]");
    co_await events->close();
    co_return Reply::taken_over();
  });
  r.get("/ws", [](Request& req) -> asio::awaitable<Reply> {
    // Checked before the upgrade, because accept_websocket moves the stream out of the connection;
    // here an ordinary reply can still be sent and the connection kept.
    if (auto refusal = websocket_refusal(req)) co_return std::move(*refusal);
    // Room for a message of several frames.
    auto ws = co_await accept_websocket(req, 128 * 1024);
    // The stream has already been moved away, so a failed upgrade has no connection left to carry
    // a plain reply.
    if (!ws.ok()) co_return Reply::taken_over();
    while (true) {
      auto message = co_await ws->read_message();
      // A client's Close, the idle limit, an oversized message and a spent budget all end the
      // session here, as a failed read.
      if (!message.ok()) break;
      std::string text = "echo:" + std::string(message.value().view());
      // `message` stays in scope during this write, so its budget share is given back only after
      // the echo has gone out. A client can therefore see its echo while the bytes are still
      // counted.
      auto [wec, wn] = co_await ws->stream().async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
      if (wec) break;
    }
    co_return Reply::taken_over();
  });
  r.get("/plain", [](Request&) -> asio::awaitable<Reply> { co_return json_response("{}"); });
  return r;
}

class StreamingTest : public ::testing::Test {
 protected:
  // Called from SetUp, not from a constructor, so that a derived fixture's override takes effect.
  virtual ServerLimits limits() const { return {}; }
  void SetUp() override {
    server_ = std::make_unique<HttpServer>(streaming_router(), CorsPolicy::from_setting("https://ui.example"),
                                           limits());
    // Port 0 lets the system pick a free port, so the real one is known only after bind.
    ASSERT_TRUE(server_->bind(ioc_.get_executor(), {asio::ip::address_v4::loopback(), 0}).ok());
    port_ = server_->local_endpoint().port();
    // Spawned before the threads start: run() returns at once when the context has no work.
    asio::co_spawn(ioc_, server_->serve(), asio::detached);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  void TearDown() override {
    asio::post(ioc_, [this] { server_->close(); });
    ioc_.stop();
    // The threads use ioc_ and server_, so they must end before the members go; destroying a
    // joinable std::thread would also terminate the process.
    for (auto& t : threads_) t.join();
  }

  // client_ is never run: its sockets make only blocking calls, on the test thread.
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
  // Sets Content-Length from the body; without it the server would not know that "hi" follows the
  // headers.
  req.prepare_payload();
  bhttp::write(s, req);
  beast::flat_buffer buf;
  bhttp::response<bhttp::string_body> res;
  bhttp::read(s, buf, res);
  EXPECT_EQ(res.result(), bhttp::status::ok);
  EXPECT_EQ(res[bhttp::field::content_type], "text/event-stream");
  EXPECT_EQ(res[bhttp::field::access_control_allow_origin], "https://ui.example");
  EXPECT_TRUE(res.chunked());
  // The parser has already removed the chunk framing. Each send ends in a blank line, and
  // "two\nlines" becomes two data lines of one event.
  EXPECT_EQ(res.body(), "data: {\"echo\":\"hi\"}\n\ndata: two\ndata: lines\n\ndata: [DONE]\n\n");
  beast::error_code ec;
  char c;
  // One more read must find the end of the stream, which shows that the server closed the
  // connection after the last chunk.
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
  // 70,000 bytes do not fit in a 64 KiB buffer, so read_message has to grow its buffer up to the
  // route's 128 KiB limit.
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
  // Kept across both responses, since a read may take in bytes beyond the one it parses.
  beast::flat_buffer buf;
  // Both requests use one socket, so the second is answered only if the refusal left the
  // connection open.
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
  // Six waits of 150 ms make at least 900 ms, over twice the 400 ms limit, while each gap stays
  // below it: the session survives only if every message restarts the limit.
  EXPECT_GT(std::chrono::steady_clock::now() - talk_start, std::chrono::milliseconds(800));

  const auto t0 = std::chrono::steady_clock::now();
  beast::flat_buffer buf;
  beast::error_code ec;
  ws.read(buf, ec);
  EXPECT_TRUE(ec) << "the server closed the silent session";
  // Far above 400 ms, to leave room for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
}

// The echo route allows 128 KiB messages; the body budget here is 40 KiB.
// A message takes its share as it grows (its first 4 KiB free, then its
// buffer doubling: 8, 16, 32, 64 KiB), so a 30,000-byte message needs
// 28,672 bytes of the budget.
class BudgetedWebSocketTest : public StreamingTest {
 protected:
  ServerLimits limits() const override {
    ServerLimits l;
    l.body_budget = 40 * 1024;
    return l;
  }

  // Held by pointer so that a test can drop the connection with reset(), without a close
  // handshake; the server's pending read then fails and its share is released.
  std::unique_ptr<beast::websocket::stream<tcp::socket>> open_ws() {
    auto ws = std::make_unique<beast::websocket::stream<tcp::socket>>(client_);
    ws->next_layer().connect({asio::ip::address_v4::loopback(), port_});
    timeval tv{15, 0};
    setsockopt(ws->next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ws->handshake("127.0.0.1", "/ws");
    return ws;
  }

  // Waits for an exact count, at most 10 s, because the server's threads change it some time after
  // the client has its answer.
  bool in_flight_becomes(std::size_t bytes) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (server_->body_bytes_in_flight() == bytes) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
};

// What the server answers to one message: its echo, or the close code.
struct Outcome {
  // Also carries the "read failed" text when no close code came, so that a mismatch prints the
  // cause.
  std::string echo;
  beast::websocket::close_code code = beast::websocket::close_code::none;
  std::string reason;
  bool operator==(const Outcome&) const = default;
  friend void PrintTo(const Outcome& o, std::ostream* os) {
    *os << "{echo of " << o.echo.size() << " bytes \"" << o.echo.substr(0, 40) << "\", close " << static_cast<int>(o.code)
        << " \"" << o.reason << "\"}";
  }
};

// Writes beneath the WebSocket layer, so a frame can announce more than it delivers. A write error
// is ignored, as the server may refuse and close midway; the read that follows decides the
// outcome.
Outcome send_raw(beast::websocket::stream<tcp::socket>& ws, const std::string& frame) {
  beast::error_code ec;
  asio::write(ws.next_layer(), asio::buffer(frame), ec);
  beast::flat_buffer buf;
  ws.read(buf, ec);
  if (!ec) return {beast::buffers_to_string(buf.data())};
  // The server may close the socket right after its Close frame, so the
  // client's answer to it can fail: the code it received is what counts.
  if (ws.reason().code == beast::websocket::close_code::none) return {"read failed: " + ec.message()};
  return {"", static_cast<beast::websocket::close_code>(ws.reason().code), std::string(ws.reason().reason.data(), ws.reason().reason.size())};
}

TEST_F(BudgetedWebSocketTest, MessagesPastTheLimitOrTheBudgetAreClosedWithTheirCodes) {
  using beast::websocket::close_code;
  struct Case {
    const char* what;
    std::uint64_t announced;
    std::size_t sent;
    Outcome expected;
  };
  // 30,000 bytes fit a 32 KiB buffer, whose share of 28,672 is within the budget of 40,960. 45,000
  // need 64 KiB, a share of 61,440, and are refused. The two too_big cases announce more than 128
  // KiB, so their length is refused before the budget matters.
  const Case cases[] = {
      {"a small message", 100, 100, {"echo:" + std::string(100, 'a')}},
      {"one that fits the budget", 30000, 30000, {"echo:" + std::string(30000, 'a')}},
      {"an unfinished 15 MB frame", 15'000'000, 4000, {"", close_code::too_big, ""}},
      {"a whole one past the limit", 130 * 1024, 130 * 1024, {"", close_code::too_big, ""}},
      {"one the budget cannot hold", 45000, 45000,
       {"", close_code::try_again_later, "Too many request bodies in flight"}},
  };
  for (const Case& c : cases) {
    auto ws = open_ws();
    EXPECT_EQ(send_raw(*ws, client_frame(c.announced, c.sent)), c.expected) << c.what;
    EXPECT_LE(server_->body_bytes_in_flight(), 40u * 1024) << c.what;
    ws.reset();
    // The next case starts only once this share is back, or it would have less of the budget to
    // use.
    EXPECT_TRUE(in_flight_becomes(0)) << c.what;
  }
}

// A message being read holds its share: while one client sits on an
// unfinished one, another that needs more than what is left is refused;
// once the first is gone, the same message goes through.
TEST_F(BudgetedWebSocketTest, AMessageBeingReadHoldsItsShareUntilItsSocketGoes) {
  auto holder = open_ws();
  asio::write(holder->next_layer(), asio::buffer(client_frame(100000, 20000)));
  // 20,000 bytes have grown the buffer to 32 KiB, which less the free 4 KiB is 28,672. Waiting for
  // this makes sure the share is held before the second client sends; 12,288 bytes remain.
  ASSERT_TRUE(in_flight_becomes(28672)) << server_->body_bytes_in_flight();

  const std::string message = client_frame(30000, 30000);
  auto refused = open_ws();
  EXPECT_EQ(send_raw(*refused, message),
            (Outcome{"", beast::websocket::close_code::try_again_later, "Too many request bodies in flight"}));
  EXPECT_TRUE(in_flight_becomes(28672)) << "the refused message gives its share back";

  // Destroying the socket fails the server's pending read, which drops the unfinished message and
  // its share.
  holder.reset();
  ASSERT_TRUE(in_flight_becomes(0));
  auto served = open_ws();
  EXPECT_EQ(send_raw(*served, message), (Outcome{"echo:" + std::string(30000, 'a')}));
}

}  // namespace streaming_test
}  // namespace kovra::api::http
