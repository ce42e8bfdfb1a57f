#include "api/http/server.h"

#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <gtest/gtest.h>

#include "core/log.h"
#include "runtime/heap_trimmer.h"

namespace kovra::api::http {
namespace server_test {

using asio::ip::tcp;
using ClientResponse = bhttp::response<bhttp::string_body>;

// The routes the tests talk to.
struct Probe {
  std::atomic<int> counted{0};
  std::atomic<int> items{3};
};

Router test_router(Probe& probe) {
  Router r;
  r.get("/hello", [](Request&) -> asio::awaitable<Reply> { co_return json_response(R"({"ok":true})"); });
  r.get("/echo/:name", [](Request& req) -> asio::awaitable<Reply> {
    co_return json_response("{\"name\":\"" + std::string(*req.param("name")) + "\"}");
  });
  r.post("/body", [](Request& req) -> asio::awaitable<Reply> {
    co_return text_response(bhttp::status::ok, std::to_string(req.message.body().size()));
  });
  r.get("/count", [&probe](Request&) -> asio::awaitable<Reply> {
    co_return text_response(bhttp::status::ok, std::to_string(++probe.counted));
  });
  r.get(
      "/pop",
      [&probe](Request& req) -> asio::awaitable<Reply> {
        int left = req.effects_allowed ? probe.items-- : probe.items.load();
        Response res = json_response("{\"item\":" + std::to_string(left) + "}");
        res.set("x-items", std::to_string(left));
        co_return res;
      },
      HeadMode::kWithoutEffects);
  r.post("/scout/penalty", [](Request&) -> asio::awaitable<Reply> { co_return text_response(bhttp::status::ok, "post"); });
  r.get("/scout/penalty", [](Request&) -> asio::awaitable<Reply> { co_return text_response(bhttp::status::ok, "get"); });
  r.get("/wait", [](Request&) -> asio::awaitable<Reply> {
    asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::seconds(1));
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return text_response(bhttp::status::ok, "waited");
  });
  r.get("/big", [](Request&) -> asio::awaitable<Reply> {
    // Past what the kernel takes into a socket's send buffer (4 MiB at
    // most here), so that a client that does not read leaves it waiting.
    co_return text_response(bhttp::status::ok, std::string(8 * 1024 * 1024, 'b'));
  });
  r.get("/boom", [](Request&) -> asio::awaitable<Reply> {
    throw std::runtime_error("handler bug");
    co_return empty_response(bhttp::status::ok);
  });
  return r;
}

class ServerTest : public ::testing::Test {
 protected:
  void start(CorsPolicy cors = {}, ServerLimits limits = {}) {
    server_ = std::make_unique<HttpServer>(test_router(probe_), std::move(cors), limits);
    server_->refuse_requests_once(closing_);
    ASSERT_TRUE(server_->bind(ioc_.get_executor(), {asio::ip::address_v4::loopback(), 0}).ok());
    port_ = server_->local_endpoint().port();
    asio::co_spawn(ioc_, server_->serve(), asio::detached);
    for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }

  void TearDown() override {
    if (server_) {
      asio::post(ioc_, [this] { server_->close(); });
    }
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }

  tcp::socket connect() {
    tcp::socket s(client_ioc_);
    s.connect({asio::ip::address_v4::loopback(), port_});
    return s;
  }

  // One request on a connection of its own.
  ClientResponse send(bhttp::request<bhttp::string_body> req) {
    tcp::socket s = connect();
    beast::flat_buffer buf;
    return exchange(s, buf, std::move(req));
  }

  static ClientResponse exchange(tcp::socket& s, beast::flat_buffer& buf, bhttp::request<bhttp::string_body> req) {
    req.set(bhttp::field::host, "127.0.0.1");
    if (req.method() == bhttp::verb::post || !req.body().empty()) req.prepare_payload();
    bhttp::write(s, req);
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(boost::none);
    if (req.method() == bhttp::verb::head) parser.skip(true);
    bhttp::read(s, buf, parser);
    return parser.release();
  }

  static bhttp::request<bhttp::string_body> request(bhttp::verb method, std::string target, std::string body = "") {
    bhttp::request<bhttp::string_body> req(method, target, 11);
    req.body() = std::move(body);
    return req;
  }

  // Writes raw bytes and reads until the server closes.
  std::string raw(const std::string& bytes) {
    tcp::socket s = connect();
    asio::write(s, asio::buffer(bytes));
    return read_all(s);
  }

  // Like raw(), but a write cut short by the server is not an error.
  std::string raw_tolerant(const std::string& bytes) {
    tcp::socket s = connect();
    beast::error_code ec;
    asio::write(s, asio::buffer(bytes), ec);
    return read_all(s);
  }

  static ClientResponse parse(const std::string& bytes) {
    bhttp::response_parser<bhttp::string_body> parser;
    beast::error_code ec;
    std::size_t at = 0;
    while (!parser.is_done() && !ec && at < bytes.size()) at += parser.put(asio::buffer(bytes.data() + at, bytes.size() - at), ec);
    EXPECT_TRUE(parser.is_done() && !ec) << ec.message() << ": " << bytes.substr(0, 200);
    return parser.release();
  }

  // Reads on `s` give up after `limit`, so that a test of a server that
  // fails to close a connection ends anyway.
  static void bound_reads(tcp::socket& s, std::chrono::seconds limit) {
    timeval tv{static_cast<time_t>(limit.count()), 0};
    setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  template <class Condition>
  static bool wait_until(Condition done) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  static std::string read_all(tcp::socket& s) {
    std::string out;
    beast::error_code ec;
    char chunk[4096];
    while (true) {
      std::size_t n = s.read_some(asio::buffer(chunk), ec);
      if (ec) break;
      out.append(chunk, n);
    }
    return out;
  }

  Probe probe_;
  std::shared_ptr<std::atomic<bool>> closing_ = std::make_shared<std::atomic<bool>>(false);
  asio::io_context ioc_;
  asio::io_context client_ioc_;
  std::unique_ptr<HttpServer> server_;
  std::vector<std::thread> threads_;
  uint16_t port_ = 0;
};

TEST_F(ServerTest, RoutesNotFoundAndMethodNotAllowed) {
  start();
  ClientResponse ok = send(request(bhttp::verb::get, "/hello"));
  EXPECT_EQ(ok.result(), bhttp::status::ok);
  EXPECT_EQ(ok.body(), R"({"ok":true})");
  EXPECT_EQ(ok[bhttp::field::content_type], "application/json");

  ClientResponse missing = send(request(bhttp::verb::get, "/nope"));
  EXPECT_EQ(missing.result(), bhttp::status::not_found);
  EXPECT_EQ(missing.body(), "");

  ClientResponse wrong = send(request(bhttp::verb::post, "/hello", "{}"));
  EXPECT_EQ(wrong.result(), bhttp::status::method_not_allowed);
  EXPECT_EQ(wrong[bhttp::field::allow], "GET,HEAD");
  EXPECT_EQ(wrong.body(), "");

  EXPECT_EQ(send(request(bhttp::verb::get, "/body"))[bhttp::field::allow], "POST");
  EXPECT_EQ(send(request(bhttp::verb::put, "/scout/penalty"))[bhttp::field::allow], "POST,GET,HEAD");
  EXPECT_EQ(send(request(bhttp::verb::get, "/scout/penalty")).body(), "get");
  EXPECT_EQ(send(request(bhttp::verb::post, "/scout/penalty")).body(), "post");
  EXPECT_EQ(send(request(bhttp::verb::get, "/echo/a%20b?x=1")).body(), R"({"name":"a b"})");

  ClientResponse bad = send(request(bhttp::verb::get, "/echo/%FF"));
  EXPECT_EQ(bad.result(), bhttp::status::bad_request);
  EXPECT_TRUE(bad.body().starts_with("Invalid URL: ")) << bad.body();
  // A path parameter is bounded like any text a caller sends; escapes count decoded.
  EXPECT_EQ(send(request(bhttp::verb::get, "/echo/" + std::string(1023, 'p') + "%41")).body(),
            R"({"name":")" + std::string(1023, 'p') + R"(A"})");
  ClientResponse long_param = send(request(bhttp::verb::get, "/echo/" + std::string(1025, 'p')));
  EXPECT_EQ(long_param.result(), bhttp::status::bad_request);
  EXPECT_EQ(long_param.body(), "Invalid URL: path parameter `name` is longer than 1024 bytes");

  std::vector<std::string> lines;
  log::set_sink([&](std::string_view line) { lines.emplace_back(line); });
  ClientResponse boom = send(request(bhttp::verb::get, "/boom"));
  log::set_sink({});
  EXPECT_EQ(boom.result(), bhttp::status::internal_server_error);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("handler bug"), std::string::npos);
}

TEST_F(ServerTest, HeadRunsTheGetHandlerButSendsNoBody) {
  start();
  ClientResponse head = send(request(bhttp::verb::head, "/count"));
  EXPECT_EQ(head.result(), bhttp::status::ok);
  EXPECT_EQ(head.body(), "");
  EXPECT_EQ(head[bhttp::field::content_length], "1");
  EXPECT_EQ(probe_.counted.load(), 1) << "HEAD keeps the handler's effects";

  // A route that removes an item answers HEAD like its GET, removing nothing.
  ClientResponse peek = send(request(bhttp::verb::head, "/pop"));
  EXPECT_EQ(peek.result(), bhttp::status::ok);
  EXPECT_EQ(peek["x-items"], "3");
  EXPECT_EQ(peek[bhttp::field::content_length], "10");
  EXPECT_EQ(peek.body(), "");
  EXPECT_EQ(probe_.items.load(), 3);
  EXPECT_EQ(send(request(bhttp::verb::get, "/pop")).body(), R"({"item":3})");
  EXPECT_EQ(probe_.items.load(), 2);

  EXPECT_EQ(send(request(bhttp::verb::head, "/body")).result(), bhttp::status::method_not_allowed);
}

TEST_F(ServerTest, OptionsIsAnsweredByTheCorsLayerOnAnyPath) {
  start();
  for (std::string path : {"/hello", "/unknown", "/body"}) {
    auto req = request(bhttp::verb::options, path);
    req.set(bhttp::field::origin, "https://app.example");
    req.set(bhttp::field::access_control_request_method, "POST");
    ClientResponse res = send(std::move(req));
    EXPECT_EQ(res.result(), bhttp::status::ok) << path;
    EXPECT_EQ(res.body(), "");
    EXPECT_EQ(res[bhttp::field::access_control_allow_origin], "*");
    EXPECT_EQ(res[bhttp::field::access_control_allow_methods], "GET,POST,OPTIONS");
    EXPECT_EQ(res[bhttp::field::access_control_allow_headers], "*");
    EXPECT_EQ(res[bhttp::field::vary], "origin, access-control-request-method, access-control-request-headers");
  }
  EXPECT_EQ(probe_.counted.load(), 0);
}

TEST_F(ServerTest, CorsWithAnOriginList) {
  start(CorsPolicy::from_setting(" https://one.example , https://two.example "));
  auto with_origin = [&](std::string target, std::optional<std::string> origin) {
    auto req = request(bhttp::verb::get, std::move(target));
    if (origin) req.set(bhttp::field::origin, *origin);
    return send(std::move(req));
  };
  ClientResponse listed = with_origin("/hello", "https://two.example");
  EXPECT_EQ(listed[bhttp::field::access_control_allow_origin], "https://two.example");
  EXPECT_EQ(listed[bhttp::field::vary], "origin, access-control-request-method, access-control-request-headers");
  for (auto origin : {std::optional<std::string>("https://three.example"), std::optional<std::string>()}) {
    ClientResponse other = with_origin("/hello", origin);
    EXPECT_EQ(other.result(), bhttp::status::ok) << "still served";
    EXPECT_EQ(other.count(bhttp::field::access_control_allow_origin), 0u);
    EXPECT_FALSE(other[bhttp::field::vary].empty());
  }
  // 404 and 405 replies carry the CORS headers too.
  EXPECT_EQ(with_origin("/missing", "https://one.example")[bhttp::field::access_control_allow_origin],
            "https://one.example");
}

TEST_F(ServerTest, BodyLimitIsTwoMebibytes) {
  start();
  constexpr std::size_t kLimit = 2 * 1024 * 1024;
  ClientResponse at = send(request(bhttp::verb::post, "/body", std::string(kLimit, 'x')));
  EXPECT_EQ(at.result(), bhttp::status::ok);
  EXPECT_EQ(at.body(), std::to_string(kLimit));

  // The refusal comes as soon as the head is read; the client may still be
  // writing, and must still get to read the reply.
  std::string over_raw = raw_tolerant("POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                      std::to_string(kLimit + 1) + "\r\n\r\n" + std::string(kLimit + 1, 'x'));
  ClientResponse over = parse(over_raw);
  EXPECT_EQ(over.result(), bhttp::status::payload_too_large);
  EXPECT_EQ(over.body(), "Failed to buffer the request body: length limit exceeded");
  EXPECT_EQ(over[bhttp::field::content_type], "text/plain; charset=utf-8");

  // Chunked bodies are counted as they arrive.
  std::string chunked =
      "POST /body HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "100000\r\n" + std::string(0x100000, 'y') + "\r\n100001\r\n" + std::string(0x100001, 'y') + "\r\n0\r\n\r\n";
  std::string reply = raw_tolerant(chunked);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 413")) << reply.substr(0, 80);
  EXPECT_NE(reply.find("Failed to buffer the request body: length limit exceeded"), std::string::npos);

  std::string broken = raw("POST /body HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n");
  EXPECT_TRUE(broken.starts_with("HTTP/1.1 400")) << broken;
  EXPECT_NE(broken.find("Failed to buffer the request body: "), std::string::npos);
}

TEST_F(ServerTest, CurlSeesTheLimitAndTheCorsHeaders) {
  start(CorsPolicy::from_setting("https://ui.example"));
  std::string dir = ::testing::TempDir();
  auto write_file = [&](const std::string& name, std::size_t n) {
    std::ofstream(dir + name, std::ios::binary) << std::string(n, 'z');
    return dir + name;
  };
  std::string at = write_file("at_limit.bin", 2 * 1024 * 1024), over = write_file("over_limit.bin", 2 * 1024 * 1024 + 1);
  auto curl = [&](const std::string& args) {
    std::string cmd = "curl -s -i --max-time 10 " + args + " 2>&1";
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    char buf[4096];
    while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
    return out;
  };
  std::string base = "http://127.0.0.1:" + std::to_string(port_);
  std::string ok = curl("--data-binary @" + at + " -H 'Content-Type: application/octet-stream' " + base + "/body");
  EXPECT_TRUE(ok.starts_with("HTTP/1.1 100 Continue")) << ok.substr(0, 200);
  EXPECT_NE(ok.find("HTTP/1.1 200 OK"), std::string::npos);
  EXPECT_TRUE(ok.ends_with("2097152"));
  std::string big = curl("--data-binary @" + over + " " + base + "/body");
  EXPECT_TRUE(big.starts_with("HTTP/1.1 413")) << big.substr(0, 200);
  EXPECT_TRUE(big.ends_with("Failed to buffer the request body: length limit exceeded"));
  std::string cors = curl("-H 'Origin: https://ui.example' " + base + "/hello");
  EXPECT_NE(cors.find("Access-Control-Allow-Origin: https://ui.example\r\n"), std::string::npos) << cors;
  std::string pre = curl("-X OPTIONS -H 'Origin: https://ui.example' " + base + "/anything");
  EXPECT_NE(pre.find("Access-Control-Allow-Methods: GET,POST,OPTIONS\r\n"), std::string::npos) << pre;
}

TEST_F(ServerTest, KeepAliveServesManyRequestsOnOneConnection) {
  start();
  tcp::socket s = connect();
  beast::flat_buffer buf;
  for (int i = 0; i < 20; ++i) {
    std::string name = "n" + std::to_string(i);
    ClientResponse res = i % 2 ? exchange(s, buf, request(bhttp::verb::get, "/echo/" + name))
                               : exchange(s, buf, request(bhttp::verb::post, "/body", std::string(i * 100, 'b')));
    EXPECT_EQ(res.body(), i % 2 ? "{\"name\":\"" + name + "\"}" : std::to_string(i * 100));
    EXPECT_TRUE(res.keep_alive());
  }
  // Pipelined: three requests in one write, three replies in order.
  std::string three;
  for (int i = 0; i < 3; ++i) three += "GET /echo/p" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  asio::write(s, asio::buffer(three));
  for (int i = 0; i < 3; ++i) {
    ClientResponse res;
    bhttp::read(s, buf, res);
    EXPECT_EQ(res.body(), "{\"name\":\"p" + std::to_string(i) + "\"}");
  }
  // Connection: close is honoured.
  auto last = request(bhttp::verb::get, "/hello");
  last.keep_alive(false);
  EXPECT_FALSE(exchange(s, buf, std::move(last)).keep_alive());
  char c;
  beast::error_code ec;
  s.read_some(asio::buffer(&c, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
}

TEST_F(ServerTest, SlowClientSendingItsHeadByteByByte) {
  start();
  tcp::socket s = connect();
  std::string req = "POST /body HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello";
  for (char c : req) {
    asio::write(s, asio::buffer(&c, 1));
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  std::string reply = read_all(s);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK")) << reply;
  EXPECT_TRUE(reply.ends_with("\r\n\r\n5"));
}

TEST_F(ServerTest, ClientVanishingMidBodyLeavesTheServerServing) {
  start();
  for (int i = 0; i < 5; ++i) {
    tcp::socket s = connect();
    asio::write(s, asio::buffer(std::string("POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\npartial")));
    s.close();
  }
  {
    // Reset instead of a clean close.
    tcp::socket s = connect();
    asio::write(s, asio::buffer(std::string("POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nab")));
    s.set_option(asio::socket_base::linger(true, 0));
    s.close();
  }
  EXPECT_EQ(send(request(bhttp::verb::get, "/hello")).result(), bhttp::status::ok);
}

TEST_F(ServerTest, MalformedOrOversizedHeadsAreRefused) {
  ServerLimits limits;
  limits.header_limit = 1024;
  start({}, limits);
  EXPECT_TRUE(raw("NOT HTTP AT ALL\r\n\r\n").starts_with("HTTP/1.1 400")) ;
  std::string huge = "GET /hello HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(4000, 'a') + "\r\n\r\n";
  EXPECT_TRUE(raw(huge).starts_with("HTTP/1.1 431"));
  EXPECT_EQ(send(request(bhttp::verb::get, "/hello")).result(), bhttp::status::ok);
}

TEST_F(ServerTest, IdleHeadIsTimedOut) {
  ServerLimits limits;
  limits.request_timeout = std::chrono::milliseconds(200);
  start({}, limits);
  tcp::socket s = connect();
  asio::write(s, asio::buffer(std::string("GET /hel")));
  auto t0 = std::chrono::steady_clock::now();
  std::string rest = read_all(s);
  EXPECT_EQ(rest, "");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

// The limit is for each head: a keep-alive connection whose client pauses
// a little before every request lives well past it, and the head it then
// leaves unfinished is cut off no sooner than the limit after it began.
TEST_F(ServerTest, HeadTimeoutCountsEachHeadOnItsOwn) {
  ServerLimits limits;
  limits.request_timeout = std::chrono::milliseconds(300);
  start({}, limits);
  tcp::socket s = connect();
  beast::flat_buffer buf;
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 4; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(exchange(s, buf, request(bhttp::verb::get, "/hello")).result(), bhttp::status::ok) << i;
  }
  EXPECT_GT(std::chrono::steady_clock::now() - t0, limits.request_timeout * 2);
  auto head_start = std::chrono::steady_clock::now();
  asio::write(s, asio::buffer(std::string("GET /hel")));
  EXPECT_EQ(read_all(s), "");
  auto cut_after = std::chrono::steady_clock::now() - head_start;
  EXPECT_GE(cut_after, std::chrono::milliseconds(250));
  EXPECT_LT(cut_after, std::chrono::seconds(5));
}

TEST_F(ServerTest, ManyConcurrentClientsGetTheirOwnAnswers) {
  start();
  constexpr int kClients = 32, kRequests = 40;
  std::atomic<int> wrong{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      asio::io_context ioc;
      tcp::socket s(ioc);
      s.connect({asio::ip::address_v4::loopback(), port_});
      beast::flat_buffer buf;
      for (int i = 0; i < kRequests; ++i) {
        std::string name = std::to_string(c) + "-" + std::to_string(i);
        ClientResponse res = exchange(s, buf, request(bhttp::verb::get, "/echo/" + name));
        if (res.body() != "{\"name\":\"" + name + "\"}") ++wrong;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(ServerTest, StaysCorrectUnderWrkWith256Connections) {
  start();
  std::string script = ::testing::TempDir() + "check.lua";
  std::ofstream(script) << R"(
bad = 0
function response(status, headers, body)
  if status ~= 200 or body ~= '{"name":"wrk"}' then bad = bad + 1 end
end
local threads = {}
function setup(thread) table.insert(threads, thread) end
function done(summary, latency, requests)
  local total = 0
  for _, t in ipairs(threads) do total = total + t:get("bad") end
  io.write(string.format("BAD %d REQUESTS %d ERRORS %d\n", total, summary.requests,
    summary.errors.connect + summary.errors.read + summary.errors.write + summary.errors.status + summary.errors.timeout))
end
)";
  std::string cmd = "wrk -t2 -c256 -d2s --timeout 5s -s " + script + " http://127.0.0.1:" + std::to_string(port_) +
                    "/echo/wrk 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ASSERT_EQ(pclose(p), 0) << out;
  int bad = -1, errors = -1;
  long requests = 0;
  auto at = out.find("BAD ");
  ASSERT_NE(at, std::string::npos) << out;
  ASSERT_EQ(std::sscanf(out.c_str() + at, "BAD %d REQUESTS %ld ERRORS %d", &bad, &requests, &errors), 3) << out;
  EXPECT_EQ(bad, 0) << out;
  EXPECT_EQ(errors, 0) << out;
  EXPECT_GT(requests, 1000) << out;
}

// A client that trickles its body never finishes its request: the request
// deadline covers the body as well as the head, so the connection is closed
// although bytes keep coming. A handler slower than the deadline is not cut.
TEST_F(ServerTest, RequestDeadlineCoversTheBodyButNotTheHandler) {
  ServerLimits limits;
  limits.request_timeout = std::chrono::milliseconds(400);
  start({}, limits);
  tcp::socket s = connect();
  bound_reads(s, std::chrono::seconds(15));
  asio::write(s, asio::buffer(std::string("POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n")));
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    for (int i = 0; i < 100 && !stop; ++i) {
      beast::error_code ec;
      asio::write(s, asio::buffer(std::string(10, 'b')), ec);
      if (ec) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  const auto t0 = std::chrono::steady_clock::now();
  beast::error_code ec;
  char c;
  s.read_some(asio::buffer(&c, 1), ec);
  const auto took = std::chrono::steady_clock::now() - t0;
  stop = true;
  trickle.join();
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  EXPECT_LT(took, std::chrono::seconds(4)) << "closed by the deadline, not by the trickle ending";

  ClientResponse waited = send(request(bhttp::verb::get, "/wait"));
  EXPECT_EQ(waited.result(), bhttp::status::ok);
  EXPECT_EQ(waited.body(), "waited");
}

// Connections beyond the cap are answered 503 and closed at once; once one
// of the held ones goes, new clients are served again.
TEST_F(ServerTest, ConnectionsBeyondTheCapAreRefusedAtOnce) {
  ServerLimits limits;
  limits.max_connections = 3;
  start({}, limits);
  std::vector<tcp::socket> held;
  for (int i = 0; i < 3; ++i) held.push_back(connect());
  ASSERT_TRUE(wait_until([&] { return server_->open_connections() == 3; }));

  tcp::socket extra = connect();
  bound_reads(extra, std::chrono::seconds(15));
  std::string refused = read_all(extra);
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 503")) << refused;
  EXPECT_TRUE(refused.ends_with("Too many connections")) << refused;
  EXPECT_EQ(server_->open_connections(), 3u);

  held.pop_back();
  ASSERT_TRUE(wait_until([&] { return server_->open_connections() == 2; }));
  EXPECT_EQ(send(request(bhttp::verb::get, "/hello")).result(), bhttp::status::ok);
}


// Bodies held at once share one budget, taken before a body is read: while
// trickled uploads hold most of it, an upload that would pass it is
// answered 503 at once, whether its length is declared, announced with
// Expect: 100-continue (no 100 Continue is sent) or only known chunk by
// chunk; requests that fit are still served; and the budget comes back
// whole when the holders are cut.
TEST_F(ServerTest, BodiesPastTheBudgetAreRefusedAtOnce) {
  constexpr std::size_t kKiB = 1024, kMiB = 1024 * kKiB;
  constexpr std::size_t kHeld = kMiB + kMiB / 4;
  ServerLimits limits;
  limits.body_budget = 4 * kMiB;
  limits.body_budget_exempt = 0;  // the exemption has a test of its own
  start({}, limits);
  auto upload_head = [](std::size_t length, const std::string& extra = "") {
    return "POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) + "\r\n" + extra + "\r\n";
  };
  auto has_reply = [](tcp::socket& s) {
    char c;
    return ::recv(s.native_handle(), &c, 1, MSG_DONTWAIT | MSG_PEEK) > 0;
  };
  auto expect_busy = [](const std::string& reply, const std::string& what) {
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 503")) << what << ": " << reply.substr(0, 200);
    EXPECT_TRUE(reply.ends_with("Too many request bodies in flight")) << what << ": " << reply.substr(0, 200);
    EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << what;
  };

  // Five uploads of 1.25 MiB that never finish: three fit, two are refused.
  std::vector<tcp::socket> uploads;
  for (int i = 0; i < 5; ++i) {
    uploads.push_back(connect());
    bound_reads(uploads.back(), std::chrono::seconds(15));
    asio::write(uploads.back(), asio::buffer(upload_head(kHeld) + std::string(64 * kKiB, 'h')));
  }
  ASSERT_TRUE(wait_until([&] {
    int answered = 0;
    for (auto& s : uploads) answered += has_reply(s);
    return answered == 2 && server_->body_bytes_in_flight() == 3 * kHeld;
  })) << server_->body_bytes_in_flight();
  std::vector<tcp::socket> held;
  for (auto& s : uploads) {
    if (has_reply(s)) {
      expect_busy(read_all(s), "trickled upload");
    } else {
      held.push_back(std::move(s));
    }
  }
  ASSERT_EQ(held.size(), 3u);

  // 256 KiB are left.
  EXPECT_EQ(send(request(bhttp::verb::get, "/hello")).result(), bhttp::status::ok);
  ClientResponse small = send(request(bhttp::verb::post, "/body", std::string(100 * kKiB, 's')));
  EXPECT_EQ(small.result(), bhttp::status::ok);
  EXPECT_EQ(small.body(), std::to_string(100 * kKiB));

  auto chunk = [](std::size_t n) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    return size + std::string(n, 'c') + "\r\n";
  };
  struct Case {
    std::string name;
    std::string bytes;
  };
  const std::vector<Case> refused = {
      {"declared length", upload_head(512 * kKiB) + std::string(512 * kKiB, 'd')},
      {"expect 100-continue", upload_head(512 * kKiB, "Expect: 100-continue\r\n")},
      {"chunked", "POST /body HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk(200 * kKiB) +
                      chunk(200 * kKiB) + "0\r\n\r\n"},
  };
  for (const Case& c : refused) {
    std::string reply = raw_tolerant(c.bytes);
    expect_busy(reply, c.name);
    EXPECT_EQ(reply.find("100 Continue"), std::string::npos) << c.name;
    EXPECT_TRUE(wait_until([&] { return server_->body_bytes_in_flight() == 3 * kHeld; })) << c.name;
  }

  held.clear();
  ASSERT_TRUE(wait_until([&] { return server_->body_bytes_in_flight() == 0; })) << server_->body_bytes_in_flight();
  ClientResponse whole = send(request(bhttp::verb::post, "/body", std::string(2 * kMiB, 'w')));
  EXPECT_EQ(whole.result(), bhttp::status::ok);
  EXPECT_EQ(whole.body(), std::to_string(2 * kMiB));
}

// Uploads that hold the whole budget leave the small bodies honest callers
// send untouched: the first bytes of every body are not counted.
TEST_F(ServerTest, SmallBodiesAreServedWhileUploadsHoldTheWholeBudget) {
  constexpr std::size_t kKiB = 1024, kMiB = 1024 * kKiB;
  ServerLimits limits;
  limits.body_budget = 2 * kMiB;
  limits.body_budget_exempt = 64 * kKiB;
  start({}, limits);
  // Two uploads of 1 MiB + 64 KiB that never finish take the budget whole.
  std::vector<tcp::socket> uploads;
  for (int i = 0; i < 2; ++i) {
    uploads.push_back(connect());
    bound_reads(uploads.back(), std::chrono::seconds(15));
    asio::write(uploads.back(), asio::buffer("POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                             std::to_string(kMiB + 64 * kKiB) + "\r\n\r\n" + std::string(kKiB, 'h')));
  }
  ASSERT_TRUE(wait_until([&] { return server_->body_bytes_in_flight() == 2 * kMiB; }))
      << server_->body_bytes_in_flight();

  struct Case {
    std::size_t bytes;
    bhttp::status status;
  };
  for (const Case& c : {Case{64 * kKiB, bhttp::status::ok}, Case{100, bhttp::status::ok},
                        Case{64 * kKiB + 1, bhttp::status::service_unavailable}}) {
    ClientResponse reply = send(request(bhttp::verb::post, "/body", std::string(c.bytes, 's')));
    EXPECT_EQ(reply.result(), c.status) << c.bytes;
    EXPECT_TRUE(wait_until([&] { return server_->body_bytes_in_flight() == 2 * kMiB; })) << c.bytes;
  }
  uploads.clear();
  EXPECT_TRUE(wait_until([&] { return server_->body_bytes_in_flight() == 0; })) << server_->body_bytes_in_flight();
}

// A chunk line, a trailer or a head that passes its bound is refused as
// soon as the bound is passed: each client below sends a little more than
// the bound and then waits, so only a reply that needs none of the rest
// arrives. The bytes the server held are given back.
TEST_F(ServerTest, ChunkLinesTrailersAndHeadsPastTheirBoundAreRefusedAtOnce) {
  constexpr std::size_t kLine = 2048, kHead = 16 * 1024;
  ServerLimits limits;
  limits.chunk_line_limit = kLine;
  limits.header_limit = kHead;
  start({}, limits);
  const std::string chunked_head = "POST /body HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string line_refusal =
      "Failed to buffer the request body: chunk line or trailer longer than " + std::to_string(kLine) + " bytes";
  struct Case {
    std::string name;
    std::string head;     // written first, on its own
    std::string opening;  // then this, a little past the bound
    bhttp::status status;
  };
  const std::string past_line(kLine + 512, 'e');
  std::string many_fields;
  while (many_fields.size() < kLine + 512) many_fields += "X-T: v\r\n";
  const std::vector<Case> cases = {
      {"chunk line without an end", chunked_head, "10;e=" + past_line, bhttp::status::bad_request},
      {"chunk line that came with the head", "", chunked_head + "10;e=" + past_line, bhttp::status::bad_request},
      {"chunk line after good chunks", chunked_head, "5\r\nhello\r\n3\r\nabc\r\n10;e=" + past_line,
       bhttp::status::bad_request},
      {"last chunk's line", chunked_head, "5\r\nhello\r\n0;e=" + past_line, bhttp::status::bad_request},
      {"one long trailer field", chunked_head, "5\r\nhello\r\n0\r\nX-T: " + past_line, bhttp::status::bad_request},
      {"many short trailer fields", chunked_head, "5\r\nhello\r\n0\r\n" + many_fields, bhttp::status::bad_request},
      {"head without an end", "", "POST /body HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(kHead + 512, 'h'),
       bhttp::status::request_header_fields_too_large},
  };
  for (const Case& c : cases) {
    tcp::socket s = connect();
    bound_reads(s, std::chrono::seconds(15));
    if (!c.head.empty()) asio::write(s, asio::buffer(c.head));
    asio::write(s, asio::buffer(c.opening));
    const std::string reply = read_all(s);
    ASSERT_FALSE(reply.empty()) << c.name << ": no answer to a line past its bound";
    ClientResponse res = parse(reply);
    EXPECT_EQ(res.result(), c.status) << c.name;
    if (c.status == bhttp::status::bad_request) {
      EXPECT_EQ(res.body(), line_refusal) << c.name;
    }
    EXPECT_FALSE(res.keep_alive()) << c.name;
  }

  // Within the bounds: a chunk line and a trailer just short of them, a
  // whole chunked body sent with its head, and, on the same connection
  // after a chunked body, a head far longer than a chunk line.
  const std::string long_ext = ";e=" + std::string(kLine - 64, 'e');
  const std::string fits = chunked_head + "5" + long_ext + "\r\nhello\r\n0\r\nX-T: " + std::string(kLine - 64, 't') +
                           "\r\n\r\n";
  tcp::socket s = connect();
  bound_reads(s, std::chrono::seconds(15));
  beast::flat_buffer buf;
  asio::write(s, asio::buffer(fits));
  ClientResponse first;
  bhttp::read(s, buf, first);
  EXPECT_EQ(first.result(), bhttp::status::ok);
  EXPECT_EQ(first.body(), "5");
  std::string whole = chunked_head;
  for (int i = 0; i < 64; ++i) whole += "400\r\n" + std::string(0x400, 'w') + "\r\n";
  whole += "0\r\n\r\n";
  asio::write(s, asio::buffer(whole));
  ClientResponse second;
  bhttp::read(s, buf, second);
  EXPECT_EQ(second.body(), std::to_string(64 * 0x400));
  auto long_head = request(bhttp::verb::get, "/hello");
  long_head.set("x-long", std::string(kHead / 2, 'l'));
  EXPECT_EQ(exchange(s, buf, std::move(long_head)).result(), bhttp::status::ok);
  s.close();
  EXPECT_TRUE(wait_until([&] { return server_->request_memory_held() == 0; })) << server_->request_memory_held();
}

// Connections that each hold the part of a body the budget does not count
// are request memory too: it is counted while they hold it, comes back
// whole when they close, and the burst freed asks for a heap trim.
TEST_F(ServerTest, MemoryFreedByABurstOfClosingConnectionsIsTrimmed) {
  constexpr std::size_t kKiB = 1024, kBody = 64 * kKiB;
  constexpr int kConnections = 48;
  ServerLimits limits;
  limits.trim_after_freed = 2 * 1024 * kKiB;
  start({}, limits);
  std::vector<tcp::socket> holders;
  for (int i = 0; i < kConnections; ++i) {
    holders.push_back(connect());
    asio::write(holders.back(), asio::buffer("POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                             std::to_string(kBody) + "\r\n\r\n" + std::string(kKiB, 'h')));
  }
  ASSERT_TRUE(wait_until([&] { return server_->request_memory_held() >= kConnections * kBody; }))
      << server_->request_memory_held();
  EXPECT_EQ(server_->body_bytes_in_flight(), 0u);  // all of it exempt
  const std::uint64_t trims_before = runtime::heap_trimmer().trims();
  holders.clear();
  EXPECT_TRUE(wait_until([&] { return server_->request_memory_held() == 0; })) << server_->request_memory_held();
  EXPECT_TRUE(wait_until([&] { return runtime::heap_trimmer().trims() > trims_before; }));
  EXPECT_EQ(send(request(bhttp::verb::get, "/hello")).result(), bhttp::status::ok);
}

// Large requests one after another never take request memory far from
// its peak, yet what each frees is left between the blocks that stores keep
// (a node filling its draft stores held some 45 MiB more than they did):
// once the threshold has been freed in all, the heap is trimmed, whether
// the callers keep one connection alive or open one per request, and
// whether the memory was a body or a reply built and then refused for want
// of budget. (One shape per test: the process's trimmer is shared, and a
// trim still due from one shape would count for the next.)
enum class FreedBy { kBodiesOnOneConnection, kBodiesOnAConnectionEach, kRefusedReplies };

class ServerTrimTest : public ServerTest, public ::testing::WithParamInterface<FreedBy> {};

TEST_P(ServerTrimTest, LargeRequestsOneAfterAnotherAreTrimmedAfter) {
  const FreedBy shape = GetParam();
  constexpr std::size_t kKiB = 1024, kBody = 256 * kKiB;
  ServerLimits limits;
  limits.trim_after_freed = 2 * 1024 * kKiB;
  limits.reply_budget = 1024 * kKiB;  // "/big" (8 MiB) never fits
  start({}, limits);
  const std::uint64_t trims_before = runtime::heap_trimmer().trims();
  std::optional<tcp::socket> kept;
  beast::flat_buffer buf;
  // 6 MiB of bodies or 24 MiB of replies freed in all, one at a time.
  const int requests = shape == FreedBy::kRefusedReplies ? 3 : 24;
  for (int i = 0; i < requests; ++i) {
    if (!kept || shape == FreedBy::kBodiesOnAConnectionEach) {
      kept.emplace(connect());
      buf.clear();
    }
    if (shape == FreedBy::kRefusedReplies) {
      ClientResponse answer = exchange(*kept, buf, request(bhttp::verb::get, "/big"));
      ASSERT_EQ(answer.result(), bhttp::status::service_unavailable) << answer.body().substr(0, 100);
    } else {
      ClientResponse answer = exchange(*kept, buf, request(bhttp::verb::post, "/body", std::string(kBody, 'b')));
      ASSERT_EQ(answer.body(), std::to_string(kBody));
    }
    // Never two at once: the peak stays one request's.
    ASSERT_TRUE(wait_until([&] { return server_->request_memory_held() < kBody; })) << server_->request_memory_held();
  }
  EXPECT_TRUE(wait_until([&] { return runtime::heap_trimmer().trims() > trims_before; }));
}

INSTANTIATE_TEST_SUITE_P(Shapes, ServerTrimTest,
                         ::testing::Values(FreedBy::kBodiesOnOneConnection, FreedBy::kBodiesOnAConnectionEach,
                                           FreedBy::kRefusedReplies),
                         [](const ::testing::TestParamInfo<FreedBy>& info) -> std::string {
                           switch (info.param) {
                             case FreedBy::kBodiesOnOneConnection:
                               return "BodiesOnOneConnection";
                             case FreedBy::kBodiesOnAConnectionEach:
                               return "BodiesOnAConnectionEach";
                             case FreedBy::kRefusedReplies:
                               return "RefusedReplies";
                           }
                           return "";
                         });

// A long head grows the read buffer to the head limit; a connection kept
// alive afterwards, idle or with small requests, must not keep holding it.
TEST_F(ServerTest, AKeptAliveConnectionGivesBackWhatItsLongHeadTook) {
  constexpr std::size_t kKiB = 1024;
  start();
  tcp::socket s = connect();
  beast::flat_buffer buf;
  auto long_head = request(bhttp::verb::get, "/hello");
  long_head.set("x-long", std::string(48 * kKiB, 'l'));
  ASSERT_EQ(exchange(s, buf, std::move(long_head)).result(), bhttp::status::ok);
  // What is left: the connection's nominal share and a small buffer for
  // the next head.
  EXPECT_TRUE(wait_until([&] { return server_->request_memory_held() <= 8 * kKiB; }))
      << server_->request_memory_held();
  EXPECT_EQ(exchange(s, buf, request(bhttp::verb::get, "/hello")).result(), bhttp::status::ok);
  EXPECT_LE(server_->request_memory_held(), 8 * kKiB);
}

// A head of `fields` header fields in all (Host and tiny padding ones),
// then `tail`.
std::string head_of_fields(std::size_t fields, const std::string& tail = "\r\n") {
  std::string head = "GET /hello HTTP/1.1\r\nHost: x\r\n";
  for (std::size_t i = 1; i < fields; ++i) head += "a:\r\n";
  return head + tail;
}

// A head of many tiny fields costs the parser some 80 bytes a field beyond
// its text, so the fields of a head are bounded like its length (431), and
// a head is counted as the parser holds it, not by its bytes.
TEST_F(ServerTest, HeadsOfManyFieldsAreRefusedAndCountedAsTheParserHoldsThem) {
  ServerLimits limits;
  start({}, limits);
  const std::string at_bound = raw(head_of_fields(limits.max_header_fields - 1, "Connection: close\r\n\r\n"));
  EXPECT_TRUE(at_bound.starts_with("HTTP/1.1 200")) << at_bound.substr(0, 200);
  const std::string past = raw(head_of_fields(limits.max_header_fields + 1));
  EXPECT_TRUE(past.starts_with("HTTP/1.1 431")) << past.substr(0, 200);

  // Complete heads that announce a body never sent: the server holds them
  // while it waits for the body.
  constexpr std::size_t kHolders = 64;
  const std::size_t fields = limits.max_header_fields;  // Content-Length last
  std::vector<tcp::socket> holders;
  for (std::size_t i = 0; i < kHolders; ++i) {
    holders.push_back(connect());
    asio::write(holders.back(), asio::buffer("POST /body" + head_of_fields(fields - 1, "Content-Length: 100\r\n\r\n")
                                                             .substr(std::string_view("GET /hello").size())));
  }
  const std::size_t counted = kHolders * fields * runtime::kHeaderFieldOverhead;
  EXPECT_TRUE(wait_until([&] { return server_->request_memory_held() >= counted; })) << server_->request_memory_held();
  holders.clear();
  EXPECT_TRUE(wait_until([&] { return server_->request_memory_held() == 0; })) << server_->request_memory_held();
  EXPECT_EQ(send(request(bhttp::verb::get, "/hello")).result(), bhttp::status::ok);
}

// Replies are held in memory until their clients take them: they share a
// budget (past it, 503 at once and the reply dropped), and a client that
// takes none of a reply for the stall time-out loses it and its
// connection, well before the whole write's deadline. A slow client that
// keeps taking gets the whole reply, however long it takes within that
// deadline.
TEST_F(ServerTest, RepliesShareABudgetAndAStalledReaderIsDropped) {
  constexpr std::size_t kKiB = 1024, kReply = 8 * 1024 * kKiB;
  ServerLimits limits;
  limits.reply_budget = 3 * kReply;
  limits.reply_stall_timeout = std::chrono::seconds(2);
  start({}, limits);
  const std::size_t counted_each = kReply - limits.reply_budget_exempt;
  const std::size_t fit = limits.reply_budget / counted_each;  // 3

  constexpr int kStalled = 8;
  std::vector<tcp::socket> stalled;
  for (int i = 0; i < kStalled; ++i) {
    tcp::socket s(client_ioc_);
    s.open(tcp::v4());
    int small = 4096;
    setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    s.connect({asio::ip::address_v4::loopback(), port_});
    bound_reads(s, std::chrono::seconds(20));
    asio::write(s, asio::buffer(std::string("GET /big HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")));
    stalled.push_back(std::move(s));
  }
  EXPECT_TRUE(wait_until([&] { return server_->reply_bytes_in_flight() == fit * counted_each; }))
      << server_->reply_bytes_in_flight();
  EXPECT_LE(server_->reply_bytes_in_flight(), limits.reply_budget);
  // Small replies still go out.
  EXPECT_EQ(send(request(bhttp::verb::get, "/hello")).result(), bhttp::status::ok);
  // The stalled ones are dropped by the stall time-out (the whole write
  // would have 60 s), their memory given back.
  EXPECT_TRUE(wait_until([&] { return server_->reply_bytes_in_flight() == 0; })) << server_->reply_bytes_in_flight();
  int refused = 0, cut = 0;
  for (tcp::socket& s : stalled) {
    const std::string got = read_all(s);
    if (got.starts_with("HTTP/1.1 503")) {
      EXPECT_NE(got.find("Too many replies in flight"), std::string::npos) << got.substr(0, 200);
      ++refused;
    } else {
      EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got.substr(0, 200);
      EXPECT_LT(got.size(), kReply);
      ++cut;
    }
  }
  EXPECT_EQ(cut, static_cast<int>(fit));
  EXPECT_EQ(refused, kStalled - static_cast<int>(fit));

  // A slow reader that keeps taking: 128 KiB every 50 ms, past the stall
  // time-out in all.
  tcp::socket slow = connect();
  bound_reads(slow, std::chrono::seconds(20));
  asio::write(slow, asio::buffer(std::string("GET /big HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")));
  std::string got;
  std::vector<char> piece(128 * kKiB);
  beast::error_code ec;
  while (!ec) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::size_t n = asio::read(slow, asio::buffer(piece), ec);
    got.append(piece.data(), n);
  }
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got.substr(0, 200);
  EXPECT_EQ(got.size() - got.find("\r\n\r\n") - 4, kReply);
  EXPECT_TRUE(wait_until([&] { return server_->request_memory_held() == 0; })) << server_->request_memory_held();
}

// Once the server is told to wind down, every request gets 503 and its
// connection closes: on a new connection and on one kept alive.
TEST_F(ServerTest, WindingDownRefusesEveryRequest) {
  start();
  tcp::socket kept = connect();
  beast::flat_buffer buf;
  ASSERT_EQ(exchange(kept, buf, request(bhttp::verb::get, "/hello")).result(), bhttp::status::ok);
  closing_->store(true);
  ClientResponse again = exchange(kept, buf, request(bhttp::verb::get, "/hello"));
  EXPECT_EQ(again.result(), bhttp::status::service_unavailable);
  EXPECT_EQ(again.body(), "The node is shutting down");
  EXPECT_FALSE(again.keep_alive());
  // A new connection is answered as it is accepted, unread.
  tcp::socket late = connect();
  bound_reads(late, std::chrono::seconds(20));
  const std::string fresh = read_all(late);
  EXPECT_TRUE(fresh.starts_with("HTTP/1.1 503")) << fresh;
  EXPECT_NE(fresh.find("The node is shutting down"), std::string::npos) << fresh;
}

}  // namespace server_test
}  // namespace kovra::api::http
