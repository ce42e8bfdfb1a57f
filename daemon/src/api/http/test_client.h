#pragma once

// A small blocking HTTP/1.1 client over loopback for the tests, and a
// server running on its own threads.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "api/http/server.h"
#include "runtime/blocking_pool.h"
#include "runtime/testing/websocket_frames.h"

namespace kovra::api::http::testing {

using ClientResponse = bhttp::response<bhttp::string_body>;

using ::kovra::runtime::testing::client_frame;

// Polls `done` until it holds, for at most 20 s (generous on a loaded
// machine); false when it never did. For what the server does after its
// answer has left, such as giving back a reply's budget.
template <class Condition>
bool wait_until(Condition done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class RunningServer {
 public:
  RunningServer(Router router, CorsPolicy cors = {}, int threads = 2, ServerLimits limits = {})
      : server_(std::move(router), std::move(cors), limits) {
    Status bound = server_.bind(ioc_.get_executor(), {asio::ip::address_v4::loopback(), 0});
    if (!bound.ok()) throw std::runtime_error(bound.error().message());
    port_ = server_.local_endpoint().port();
    asio::co_spawn(ioc_, server_.serve(), asio::detached);
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~RunningServer() {
    asio::post(ioc_, [this] { server_.close(); });
    ioc_.stop();
    for (auto& t : threads_) t.join();
    // A handler still waiting on a blocking job gets its result posted
    // here: the context must outlive that post.
    kovra::runtime::blocking_pool().wait_idle();
  }
  uint16_t port() const { return port_; }
  asio::io_context& context() { return ioc_; }
  const HttpServer& server() const { return server_; }

 private:
  asio::io_context ioc_;
  HttpServer server_;
  std::vector<std::thread> threads_;
  uint16_t port_ = 0;
};

// One request on a fresh connection.
inline ClientResponse fetch(uint16_t port, bhttp::verb method, std::string target, std::string body = "",
                            std::string content_type = "application/json") {
  asio::io_context ioc;
  asio::ip::tcp::socket s(ioc);
  s.connect({asio::ip::address_v4::loopback(), port});
  bhttp::request<bhttp::string_body> req(method, target, 11);
  req.set(bhttp::field::host, "127.0.0.1");
  if (!content_type.empty() && method == bhttp::verb::post) req.set(bhttp::field::content_type, content_type);
  req.body() = std::move(body);
  if (method == bhttp::verb::post) req.prepare_payload();
  bhttp::write(s, req);
  beast::flat_buffer buf;
  bhttp::response_parser<bhttp::string_body> parser;
  if (method == bhttp::verb::head) parser.skip(true);
  bhttp::read(s, buf, parser);
  return parser.release();
}

}  // namespace kovra::api::http::testing
