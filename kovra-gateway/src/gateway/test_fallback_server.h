#pragma once

// Test scaffolding: a local HTTPS (or plain HTTP) server on loopback that
// plays the central fallback service, with the test certificate in
// testdata/ (server.pem for "localhost" and 127.0.0.1, signed by ca.pem).

#include <stdlib.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

namespace kovra::gateway::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

inline std::string testdata(const std::string& name) { return std::string(KOVRA_GATEWAY_TESTDATA) + "/" + name; }

// Points the process's TLS trust at the test CA for the life of the object.
class TrustTestCa {
 public:
  explicit TrustTestCa(const std::string& file = testdata("ca.pem")) {
    if (const char* old = getenv("SSL_CERT_FILE")) previous_ = old;
    setenv("SSL_CERT_FILE", file.c_str(), 1);
  }
  ~TrustTestCa() {
    if (previous_) {
      setenv("SSL_CERT_FILE", previous_->c_str(), 1);
    } else {
      unsetenv("SSL_CERT_FILE");
    }
  }

 private:
  std::optional<std::string> previous_;
};

struct ReceivedRequest {
  std::string method;
  std::string target;
  std::string content_type;
  std::string authorization;
  std::vector<std::string> header_names;
  std::string body;
};

class FallbackServer {
 public:
  // What every connection gets.
  struct Answer {
    unsigned status = 200;
    std::string body;
    bool hang = false;  // read the request, then never answer
  };

  explicit FallbackServer(Answer answer, bool tls = true) : answer_(std::move(answer)), tls_(tls) {
    tls_context_.use_certificate_chain_file(testdata("server.pem"));
    tls_context_.use_private_key_file(testdata("server.key"), asio::ssl::context::pem);
    acceptor_.open(asio::ip::tcp::v4());
    acceptor_.bind({asio::ip::address_v4::loopback(), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(ioc_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~FallbackServer() {
    ioc_.stop();
    thread_.join();
  }

  uint16_t port() const { return port_; }
  std::string url(const std::string& path = "/v1/internal/scout-fallback", const std::string& host = "localhost") const {
    return std::string(tls_ ? "https://" : "http://") + host + ":" + std::to_string(port_) + path;
  }
  std::vector<ReceivedRequest> requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }

 private:
  asio::awaitable<void> accept_loop() {
    while (true) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(ioc_, serve(std::move(socket)), asio::detached);
    }
  }

  template <class Stream>
  asio::awaitable<void> answer_on(Stream& stream) {
    beast::flat_buffer buffer;
    bhttp::request<bhttp::string_body> req;
    auto [ec, n] = co_await bhttp::async_read(stream, buffer, req, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    ReceivedRequest seen{std::string(req.method_string()), std::string(req.target()),
                         std::string(req[bhttp::field::content_type]), std::string(req[bhttp::field::authorization]),
                         {}, req.body()};
    for (const auto& field : req) seen.header_names.emplace_back(field.name_string());
    {
      std::lock_guard lk(mu_);
      requests_.push_back(std::move(seen));
    }
    if (answer_.hang) {
      asio::steady_timer forever(ioc_, std::chrono::hours(1));
      co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
      co_return;
    }
    bhttp::response<bhttp::string_body> res(static_cast<bhttp::status>(answer_.status), 11);
    res.body() = answer_.body;
    res.prepare_payload();
    res.keep_alive(false);
    co_await bhttp::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
  }

  asio::awaitable<void> serve(asio::ip::tcp::socket socket) {
    if (!tls_) {
      co_await answer_on(socket);
      co_return;
    }
    beast::ssl_stream<asio::ip::tcp::socket> stream(std::move(socket), tls_context_);
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    co_await answer_on(stream);
    beast::error_code ignored;
    beast::get_lowest_layer(stream).shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  }

  Answer answer_;
  bool tls_;
  asio::io_context ioc_;
  asio::ssl::context tls_context_{asio::ssl::context::tls_server};
  asio::ip::tcp::acceptor acceptor_{ioc_};
  uint16_t port_ = 0;
  mutable std::mutex mu_;
  std::vector<ReceivedRequest> requests_;
  std::thread thread_;
};

// A loopback port with nothing listening on it.
inline uint16_t closed_port() {
  asio::io_context ioc;
  asio::ip::tcp::acceptor a(ioc, {asio::ip::address_v4::loopback(), 0});
  const uint16_t port = a.local_endpoint().port();
  a.close();
  return port;
}

}  // namespace kovra::gateway::testing
