// The telemetry server on 127.0.0.1 with a real Beast WebSocket client.
#include "telemetry_ws/telemetry_server.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <regex>
#include <thread>

#include "core/clock.h"
#include "runtime/heap_trimmer.h"
#include "runtime/testing/websocket_frames.h"

namespace kovra::telemetry {
namespace telemetry_server_test {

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

using Client = websocket::stream<tcp::socket>;

// A server on 127.0.0.1 with an ephemeral port, run on two threads.
class TelemetryServerTest : public ::testing::Test {
 protected:
  virtual TelemetryLimits limits() const { return {}; }
  void SetUp() override {
    auto acceptor = bind_telemetry_listener(loop_.get_executor(), {asio::ip::make_address("127.0.0.1"), 0});
    ASSERT_TRUE(acceptor.ok()) << acceptor.error().message();
    port_ = acceptor->local_endpoint().port();
    memory_ = std::make_shared<runtime::RequestMemory>(limits().trim_after_freed, runtime::heap_trimmer());
    served_ = asio::co_spawn(loop_, serve_telemetry_connections(std::move(acceptor.value()), source_, limits(), memory_),
                             asio::use_future);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { loop_.run(); });
  }
  void TearDown() override {
    loop_.stop();
    for (auto& t : threads_) t.join();
  }

  // Waits until the server holds no session (each holds the source).
  bool sessions_end_within(std::chrono::milliseconds limit) { return sessions_at_most_within(0, limit); }
  bool sessions_at_most_within(long sessions, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      // The accept loop and this fixture hold one reference each.
      if (source_.use_count() <= 2 + sessions) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // A raw connection whose reads give up after 15 s.
  tcp::socket raw_connection() {
    tcp::socket s(io_);
    s.connect({asio::ip::make_address("127.0.0.1"), port_});
    timeval tv{15, 0};
    setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return s;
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

  // A connection from `from` (any 127.x address) and its upgrade: the
  // client when the server answered 101, else the status and body it got.
  // Reads give up after 15 s, so no case can hang.
  struct Attempt {
    std::unique_ptr<Client> ws;
    unsigned status = 0;
    std::string body;
  };
  Attempt upgrade_from(const std::string& from, const std::string& pad_header = "") {
    auto ws = std::make_unique<Client>(io_);
    tcp::socket& s = ws->next_layer();
    s.open(tcp::v4());
    s.bind({asio::ip::make_address(from), 0});
    s.connect({asio::ip::make_address("127.0.0.1"), port_});
    timeval tv{15, 0};
    setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (!pad_header.empty()) {
      ws->set_option(websocket::stream_base::decorator(
          [pad_header](websocket::request_type& r) { r.set("x-pad", pad_header); }));
    }
    websocket::response_type res;
    beast::error_code ec;
    ws->handshake(res, "127.0.0.1", "/telemetry/ws", ec);
    if (!ec) return {std::move(ws), 101, ""};
    return {nullptr, res.result_int(), res.body()};
  }

  asio::io_context io_;
  asio::io_context loop_;
  std::shared_ptr<FixedSource> source_ = std::make_shared<FixedSource>();
  std::shared_ptr<runtime::RequestMemory> memory_;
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

using ::kovra::runtime::testing::client_frame;

// A client sends nothing the server reads, so its messages are held to a
// small size: a frame announcing more is refused before its payload is read.
TEST_F(TelemetryServerTest, MessagePastTheLimitIsClosedWithMessageTooBig) {
  for (std::uint64_t announced : {std::uint64_t{2048}, std::uint64_t{15'000'000}}) {
    Attempt client = upgrade_from("127.0.0.1");
    ASSERT_EQ(client.status, 101u);
    beast::flat_buffer buffer;
    client.ws->read(buffer);  // the first snapshot
    // A small message is still read and dropped.
    client.ws->text(true);
    client.ws->write(asio::buffer(std::string(1000, 'k')));
    beast::error_code ec;
    // The server may have closed the socket before the whole frame is out.
    asio::write(client.ws->next_layer(), asio::buffer(client_frame(announced, 1000)), ec);
    ec = {};
    for (int frames = 0; !ec && frames < 10; ++frames) client.ws->read(buffer, ec);
    // The server may close the socket right after its Close frame, so the
    // client's answer to it can fail: the code it received is what counts.
    EXPECT_TRUE(ec) << announced;
    EXPECT_EQ(client.ws->reason().code, websocket::close_code::too_big) << announced << ": " << ec.message();
  }
  EXPECT_TRUE(sessions_end_within(10s));
}

// Heads up to the limit upgrade; a longer one is answered 431. A chunk line
// that never ends is cut at the read buffer's maximum: the connection is
// closed instead of the line being held.
TEST_F(TelemetryServerTest, HeadAndRequestBytesAreBounded) {
  Attempt fits = upgrade_from("127.0.0.1", std::string(6000, 'p'));
  EXPECT_EQ(fits.status, 101u);
  Attempt too_long = upgrade_from("127.0.0.1", std::string(9000, 'p'));
  EXPECT_EQ(too_long.status, 431u);
  EXPECT_EQ(too_long.body, "Request Header Fields Too Large");

  tcp::socket s(io_);
  s.connect({asio::ip::make_address("127.0.0.1"), port_});
  timeval tv{15, 0};
  setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string head =
      "POST /telemetry/ws HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n10;e=" + std::string(256 * 1024, 'e');
  beast::error_code ec;
  asio::write(s, asio::buffer(head), ec);  // may fail once the server has closed
  char byte;
  std::size_t got = 0;
  for (ec = {}; !ec;) got += s.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  EXPECT_EQ(got, 0u);
  fits.ws.reset();
  EXPECT_TRUE(sessions_end_within(10s));
}

// An upgrade request of `fields` header fields in all, padded with tiny
// ones; `tail` ends the head.
std::string upgrade_head(std::size_t fields, const std::string& tail = "\r\n") {
  std::string head =
      "GET /telemetry/ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
  for (std::size_t i = 5; i < fields; ++i) head += "a:\r\n";
  return head + tail;
}

std::string read_to_end(tcp::socket& s) {
  std::string out;
  char chunk[4096];
  beast::error_code ec;
  while (!ec) out.append(chunk, s.read_some(asio::buffer(chunk), ec));
  return out;
}

// A head of many tiny fields costs the parser far more than its bytes, so
// the number of fields is bounded like the head's length, and what a head
// holds is counted as the parser keeps it; it all comes back when the
// connections close.
TEST_F(TelemetryServerTest, HeadsOfManyFieldsAreRefusedAndCountedAsTheParserHoldsThem) {
  const std::size_t bound = limits().max_header_fields;
  {
    tcp::socket at_bound = raw_connection();
    asio::write(at_bound, asio::buffer(upgrade_head(bound)));
    std::string answer;
    char chunk[512];
    while (answer.find("\r\n\r\n") == std::string::npos) answer.append(chunk, at_bound.read_some(asio::buffer(chunk)));
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 101")) << answer;
  }
  tcp::socket past = raw_connection();
  asio::write(past, asio::buffer(upgrade_head(bound + 1)));
  const std::string refused = read_to_end(past);
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 431")) << refused;
  EXPECT_NE(refused.find("Request Header Fields Too Large"), std::string::npos) << refused;
  ASSERT_TRUE(sessions_end_within(10s));

  // Complete heads that announce a body never sent: the server holds them.
  constexpr std::size_t kHolders = 32;
  const std::size_t fields = bound - 1;  // and Content-Length
  std::vector<tcp::socket> holders;
  for (std::size_t i = 0; i < kHolders; ++i) {
    holders.push_back(raw_connection());
    asio::write(holders.back(), asio::buffer(upgrade_head(fields, "Content-Length: 100\r\n\r\n")));
  }
  const std::size_t parsed_fields = kHolders * (fields + 1);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (memory_->held() < parsed_fields * runtime::kHeaderFieldOverhead && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GE(memory_->held(), parsed_fields * runtime::kHeaderFieldOverhead);
  // Heads, read buffers (at most head and body limits) and the connections.
  EXPECT_LE(memory_->held(), kHolders * (parsed_fields / kHolders * 120 + 12 * 1024 + 4096 + 8 * 1024));
  holders.clear();
  const auto gone = std::chrono::steady_clock::now() + 20s;
  while (memory_->held() != 0 && std::chrono::steady_clock::now() < gone) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(memory_->held(), 0u);
}

class SmallTrimTelemetryTest : public TelemetryServerTest {
 protected:
  TelemetryLimits limits() const override {
    TelemetryLimits l;
    l.trim_after_freed = 256 * 1024;
    return l;
  }
};

// What a burst of closing connections freed is handed back to the system,
// as the control server does.
TEST_F(SmallTrimTelemetryTest, MemoryFreedByABurstOfClosingConnectionsIsTrimmed) {
  std::vector<Attempt> held;
  for (int i = 0; i < 40; ++i) {
    held.push_back(upgrade_from("127.0.0." + std::to_string(1 + i % 4), std::string(4000, 'p')));
    ASSERT_EQ(held.back().status, 101u) << i;
  }
  // A session is counted once the server has sent its 101, a moment after
  // the client reads it.
  const auto counted = std::chrono::steady_clock::now() + 20s;
  while (memory_->held() < 40u * 16 * 1024 && std::chrono::steady_clock::now() < counted) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GE(memory_->held(), 40u * 16 * 1024);  // the sessions
  const std::uint64_t trims_before = runtime::heap_trimmer().trims();
  held.clear();
  ASSERT_TRUE(sessions_end_within(10s));
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (runtime::heap_trimmer().trims() == trims_before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GT(runtime::heap_trimmer().trims(), trims_before);
  EXPECT_EQ(memory_->held(), 0u);
}

class QuickStallTelemetryTest : public TelemetryServerTest {
 protected:
  TelemetryLimits limits() const override {
    TelemetryLimits l;
    l.snapshot_interval = 20ms;
    l.write_stall_timeout = 1s;
    return l;
  }
};

// A client that keeps sending (unsolicited pongs, which keep it from being
// idle) but never reads fills its small receive window within moments;
// after that its socket takes nothing and it is dropped, while a client
// that reads goes on getting snapshots.
TEST_F(QuickStallTelemetryTest, AClientThatTakesNoFrameIsDroppedAndAReadingOneStays) {
  auto stuck = std::make_unique<Client>(io_);
  tcp::socket& s = stuck->next_layer();
  s.open(tcp::v4());
  int small = 2048;
  setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  s.connect({asio::ip::make_address("127.0.0.1"), port_});
  stuck->handshake("127.0.0.1", "/telemetry/ws");
  Attempt live = upgrade_from("127.0.0.2");
  ASSERT_EQ(live.status, 101u);

  static constexpr char kPong[] = {'\x8a', '\x80', 0, 0, 0, 0};  // masked, empty
  beast::flat_buffer buffer;
  bool dropped = false;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  auto next_pong = std::chrono::steady_clock::now();
  while (!dropped && std::chrono::steady_clock::now() < deadline) {
    if (std::chrono::steady_clock::now() >= next_pong) {
      beast::error_code ignored;
      asio::write(s, asio::buffer(kPong, sizeof kPong), ignored);
      next_pong += 200ms;
    }
    buffer.clear();
    live.ws->read(buffer);
    dropped = source_.use_count() <= 3;  // the live session only
  }
  EXPECT_TRUE(dropped);
  for (int i = 0; i < 5; ++i) {
    buffer.clear();
    live.ws->read(buffer);
    EXPECT_TRUE(beast::buffers_to_string(buffer.data()).starts_with(R"({"connected_peers":3,)"));
  }
}

class CappedTelemetryTest : public TelemetryServerTest {
 protected:
  TelemetryLimits limits() const override {
    TelemetryLimits l;
    l.max_connections = 5;
    l.max_per_address = 3;
    return l;
  }
};

TEST_F(CappedTelemetryTest, OneAddressHoldsOnlyItsShareAndOthersStillGetIn) {
  std::vector<Attempt> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(upgrade_from("127.0.0.1"));
    ASSERT_EQ(held.back().status, 101u) << i;
  }
  struct Case {
    const char* from;
    unsigned status;
    std::string body;
  };
  const Case cases[] = {
      {"127.0.0.1", 503, "Too many connections from this address"},
      {"127.0.0.2", 101, ""},
      {"127.0.0.2", 101, ""},  // five in all now
      {"127.0.0.3", 503, "Too many connections"},
      {"127.0.0.2", 503, "Too many connections"},
  };
  for (const Case& c : cases) {
    Attempt a = upgrade_from(c.from);
    EXPECT_EQ(a.status, c.status) << c.from;
    EXPECT_EQ(a.body, c.body) << c.from;
    if (a.ws) held.push_back(std::move(a));
  }
  // A slot is given back when its connection ends.
  held.front().ws->close(websocket::close_code::normal);
  held.erase(held.begin());
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  Attempt again;
  while (std::chrono::steady_clock::now() < deadline) {
    again = upgrade_from("127.0.0.1");
    if (again.status == 101u) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(again.status, 101u);
}

class QuickIdleTelemetryTest : public TelemetryServerTest {
 protected:
  TelemetryLimits limits() const override {
    TelemetryLimits l;
    l.idle_timeout = 600ms;
    return l;
  }
};

// The server pings a client that sends nothing. One that reads answers
// (the client library pongs while it reads) and lives on across several
// idle limits; one that reads nothing answers nothing and is dropped.
TEST_F(QuickIdleTelemetryTest, AClientThatAnswersNoPingIsDroppedAndAReadingOneStays) {
  Attempt silent = upgrade_from("127.0.0.1");
  Attempt live = upgrade_from("127.0.0.1");
  ASSERT_EQ(silent.status, 101u);
  ASSERT_EQ(live.status, 101u);
  beast::flat_buffer buffer;
  for (int i = 0; i < 2; ++i) {  // about 2 s, past three idle limits
    live.ws->read(buffer);
    buffer.clear();
  }
  int frames = 0;
  beast::error_code ec;
  for (; !ec && frames < 10; ++frames) silent.ws->read(buffer, ec);
  EXPECT_TRUE(ec);
  EXPECT_NE(ec, asio::error::would_block) << "dropped by the server, not timed out here";
  EXPECT_LE(frames, 2) << "no snapshots after the drop";
  live.ws->read(buffer);
  EXPECT_TRUE(beast::buffers_to_string(buffer.data()).starts_with(R"({"connected_peers":3,)"));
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

}  // namespace telemetry_server_test
}  // namespace kovra::telemetry
