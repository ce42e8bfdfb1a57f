#pragma once

// The TCP side of the soak benches' clients: sockets held open against the
// node, and a keep-alive HTTP client, all blocking and bounded in time.
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

namespace kovra::bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using asio::ip::tcp;

// A blocking loopback socket with bounded reads and writes.
inline std::optional<tcp::socket> open_socket(asio::io_context& io, uint16_t port) {
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({asio::ip::address_v4::loopback(), port}, ec);
  if (ec) return std::nullopt;
  timeval tv{5, 0};
  setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(s.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return s;
}

// True when the node has closed (or reset) the socket; never blocks.
inline bool closed_by_peer(tcp::socket& s) {
  char c;
  const ssize_t n = ::recv(s.native_handle(), &c, 1, MSG_DONTWAIT | MSG_PEEK);
  if (n == 0) return true;
  if (n < 0) return !(errno == EAGAIN || errno == EWOULDBLOCK);
  // Data (a refusal, say): read it away and look again next round.
  char sink[4096];
  while (::recv(s.native_handle(), sink, sizeof sink, MSG_DONTWAIT) > 0) {
  }
  return false;
}

// Keeps `count` connections open with `open`, each given `tick` once a
// second; counts the ones the node closed.
class HeldConnections {
 public:
  using Open = std::function<std::optional<tcp::socket>(asio::io_context&)>;
  using Tick = std::function<void(tcp::socket&)>;

  HeldConnections(int count, Open open, Tick tick = {}) : count_(count), open_(std::move(open)), tick_(std::move(tick)) {}

  void run(const std::atomic<bool>& stop) {
    asio::io_context io;
    std::vector<std::optional<tcp::socket>> held(count_);
    while (!stop) {
      for (auto& s : held) {
        if (stop) break;
        if (s && closed_by_peer(*s)) {
          ++cut;
          s.reset();
        }
        if (!s) {
          s = open_(io);
          if (!s) ++failed_opens;
        } else if (tick_) {
          tick_(*s);
        }
      }
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  }

  std::atomic<uint64_t> cut{0};
  std::atomic<uint64_t> failed_opens{0};

 private:
  int count_;
  Open open_;
  Tick tick_;
};

// One keep-alive HTTP client.
class HttpClient {
 public:
  // `source`: the loopback address the client connects from (the
  // kernel's choice, 127.0.0.1, when empty).
  explicit HttpClient(uint16_t port, std::string source = "") : port_(port), source_(std::move(source)), stream_(io_) {}

  // The status, or 0 when the exchange failed; the reply's body into
  // *reply when given.
  int call(bhttp::verb method, const std::string& target, const std::string& body = "", std::string* reply = nullptr) {
    boost::system::error_code ec;
    if (!connected_) {
      stream_.close();
      stream_.expires_after(std::chrono::seconds(10));
      if (!source_.empty()) {
        stream_.socket().open(tcp::v4(), ec);
        if (!ec) stream_.socket().bind({asio::ip::make_address(source_), 0}, ec);
        if (ec) return 0;
      }
      stream_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_), ec);
      if (ec) return 0;
      connected_ = true;
    }
    bhttp::request<bhttp::string_body> req(method, target, 11);
    req.set(bhttp::field::host, "127.0.0.1");
    if (method == bhttp::verb::post) {
      req.set(bhttp::field::content_type, "application/json");
      req.body() = body;
      req.prepare_payload();
    }
    req.keep_alive(true);
    stream_.expires_after(std::chrono::seconds(10));
    bhttp::write(stream_, req, ec);
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(boost::none);
    if (!ec) bhttp::read(stream_, buffer_, parser, ec);
    if (ec || !parser.get().keep_alive()) connected_ = false;
    if (reply != nullptr) *reply = ec ? std::string() : parser.get().body();
    return ec ? 0 : static_cast<int>(parser.get().result_int());
  }

 private:
  uint16_t port_;
  std::string source_;
  asio::io_context io_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  bool connected_ = false;
};

inline double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

}  // namespace kovra::bench
