#include "reply_floods.h"

#include "source_socket.h"

#include <cstdio>
#include <optional>
#include <string_view>

namespace kovra::bench {
namespace {

// Connections each client keeps open.
constexpr int kControlHeads = 300;
constexpr int kTelemetryHeads = 60;  // within the telemetry server's 64 from one address
constexpr int kUnreadReplies = 300;
constexpr int kUnreadTelemetry = 60;

// A complete head of tiny fields up to `bytes`, then `tail`.
std::string head_of_tiny_fields(std::string_view start, std::size_t bytes, std::string_view tail) {
  std::string head(start);
  while (head.size() + 4 + tail.size() < bytes) head += "a:\r\n";
  head += tail;
  return head;
}

// Whether the node answered `status` on `s` by now, without blocking.
bool answered(tcp::socket& s, std::string_view status) {
  char head[64];
  const ssize_t n = ::recv(s.native_handle(), head, sizeof head, MSG_DONTWAIT | MSG_PEEK);
  return n > 12 && std::string_view(head, static_cast<std::size_t>(n)).substr(9, 3) == status;
}

// Sends a whole head; the socket when the node took it without refusing at
// once (a refusal is counted and the socket dropped).
std::optional<tcp::socket> send_head(asio::io_context& io, const char* from, std::uint16_t port,
                                     const std::string& head, std::atomic<std::uint64_t>& refused,
                                     std::atomic<std::uint64_t>& taken) {
  auto s = connect_from(io, from, port);
  if (!s) return s;
  boost::system::error_code ec;
  asio::write(*s, asio::buffer(head), ec);
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  if (answered(*s, "431")) {
    ++refused;
    return std::nullopt;
  }
  if (ec) return std::nullopt;
  ++taken;
  return s;
}

}  // namespace

ReplyFloods::ReplyFloods(std::uint16_t control_port, std::uint16_t telemetry_port)
    : control_port_(control_port),
      telemetry_port_(telemetry_port),
      control_heads_(kControlHeads,
                     [this, head = head_of_tiny_fields("POST /submit-draft HTTP/1.1\r\nHost: 127.0.0.1\r\n", 64 * 1024 - 64,
                                                       "Content-Length: 100\r\n\r\n")](asio::io_context& io) {
                       return send_head(io, "127.0.0.1", control_port_, head, control_heads_refused_,
                                        control_heads_taken_);
                     }),
      telemetry_heads_(kTelemetryHeads,
                       [this, head = head_of_tiny_fields("GET /telemetry/ws HTTP/1.1\r\nHost: 127.0.0.1\r\n",
                                                         8 * 1024 - 64, "Content-Length: 100\r\n\r\n")](
                           asio::io_context& io) {
                         return send_head(io, "127.0.0.11", telemetry_port_, head, telemetry_heads_refused_,
                                          telemetry_heads_taken_);
                       }),
      // Small receive buffers, so the reply stays in the node.
      unread_replies_(kUnreadReplies,
                      [this](asio::io_context& io) -> std::optional<tcp::socket> {
                        auto s = connect_from(io, "127.0.0.1", control_port_, 2048);
                        if (!s) return s;
                        boost::system::error_code ec;
                        asio::write(*s, asio::buffer(std::string_view("GET /scout/penalty HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")), ec);
                        ++replies_asked_;
                        std::this_thread::sleep_for(std::chrono::milliseconds(2));
                        if (answered(*s, "503")) ++replies_refused_;
                        return ec ? std::nullopt : std::move(s);
                      }),
      // Upgraded, then only pongs (which keep the session from going idle):
      // the snapshots are never read.
      unread_telemetry_(
          kUnreadTelemetry,
          [this](asio::io_context& io) -> std::optional<tcp::socket> {
            auto s = connect_from(io, "127.0.0.12", telemetry_port_, 2048);
            if (!s) return s;
            static constexpr std::string_view kUpgrade =
                "GET /telemetry/ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
            boost::system::error_code ec;
            asio::write(*s, asio::buffer(kUpgrade), ec);
            char head[512];
            const std::size_t n = ec ? 0 : s->read_some(asio::buffer(head), ec);
            if (ec || std::string_view(head, n).find(" 101 ") == std::string_view::npos) return std::nullopt;
            return s;
          },
          [](tcp::socket& s) {
            static constexpr char kPong[] = {'\x8a', '\x80', 0, 0, 0, 0};
            boost::system::error_code ec;
            s.non_blocking(true, ec);
            s.write_some(asio::buffer(kPong, sizeof kPong), ec);
            s.non_blocking(false, ec);
          }) {}

void ReplyFloods::start(const std::atomic<bool>& stop, std::vector<std::thread>& threads) {
  for (HeldConnections* held : {&control_heads_, &telemetry_heads_, &unread_telemetry_}) {
    threads.emplace_back([held, &stop] { held->run(stop); });
  }
  // The scout records filled to their cap (4,096, ids and reasons at their
  // bounds) first, so that the unread reply is the largest one.
  threads.emplace_back([this, &stop] {
    HttpClient client(control_port_);
    const std::string reason(512, 'r');
    for (int i = 0; i < 4096 && !stop; ++i) {
      std::string id = "flood-" + std::to_string(i);
      id.resize(128, 'p');
      client.call(bhttp::verb::post, "/scout/penalty",
                  R"({"peer_id":")" + id + R"(","accepted":false,"probability_bound":0.5,"latency_ms":3,"reason":")" +
                      reason + R"("})");
    }
    unread_replies_.run(stop);
  });
}

std::string ReplyFloods::report() const {
  char text[1024];
  std::snprintf(text, sizeof text,
                "heads of tiny fields, control API (%d x 64 KiB): %llu refused 431, %llu taken, %llu cut later; "
                "telemetry (%d x 8 KiB): %llu refused 431, %llu taken, %llu cut later\n"
                "unread GET /scout/penalty (%d connections, 2 KB receive buffers): %llu asked, %llu answered 503 at "
                "once, %llu cut by the node\n"
                "telemetry sessions that never read (%d, pongs only): %llu dropped by the node\n",
                kControlHeads, static_cast<unsigned long long>(control_heads_refused_.load()),
                static_cast<unsigned long long>(control_heads_taken_.load()),
                static_cast<unsigned long long>(control_heads_.cut.load()), kTelemetryHeads,
                static_cast<unsigned long long>(telemetry_heads_refused_.load()),
                static_cast<unsigned long long>(telemetry_heads_taken_.load()),
                static_cast<unsigned long long>(telemetry_heads_.cut.load()), kUnreadReplies,
                static_cast<unsigned long long>(replies_asked_.load()),
                static_cast<unsigned long long>(replies_refused_.load()),
                static_cast<unsigned long long>(unread_replies_.cut.load()), kUnreadTelemetry,
                static_cast<unsigned long long>(unread_telemetry_.cut.load()));
  return text;
}

}  // namespace kovra::bench
