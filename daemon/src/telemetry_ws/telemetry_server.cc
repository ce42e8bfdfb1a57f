#include "telemetry_ws/telemetry_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>

#include "core/log.h"
#include "runtime/heap_trimmer.h"
#include "runtime/socket_progress.h"
#include "runtime/websocket_bounds.h"

namespace kovra::telemetry {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kLogTarget = "kovra_daemon::telemetry_ws";
constexpr std::uint64_t kRequestBodyLimit = 4096;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// What a connection holds besides its read buffer and head (socket, timers,
// coroutine frames), and what an upgraded session holds (the WebSocket's
// read and write buffers, the snapshot being sent), as nominal figures for
// the count of the connections' memory.
constexpr std::size_t kConnectionMemory = 4096;
constexpr std::size_t kSessionMemory = 16 * 1024;

using Clock = std::chrono::steady_clock;

using Socket = websocket::stream<beast::tcp_stream>;

// Shared by the sender and the receiver of one connection; both run on the
// connection's strand.
struct Connection {
  explicit Connection(tcp::socket socket)
      : ws(std::move(socket)), timer(ws.get_executor()), stall_timer(ws.get_executor()) {}
  // Wakes every task of the connection so that it sees `ended`.
  void end() {
    ended = true;
    timer.cancel();
    stall_timer.cancel();
  }
  Socket ws;
  asio::steady_timer timer;        // the sender's, between snapshots
  asio::steady_timer stall_timer;  // the stall watch's
  bool ended = false;
};

// Reads and drops whatever the client sends until Close or an error, then
// wakes the sender so the connection ends. The read also keeps the idle
// watch (pings, pongs) of the socket going. Messages land piece by piece in
// one small fixed buffer, so nothing a client sends accumulates.
asio::awaitable<void> drain_incoming(std::shared_ptr<Connection> conn) {
  std::array<char, 512> sink;
  for (;;) {
    auto [ec, n] = co_await conn->ws.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
  }
  conn->end();
}

// Drops a client whose socket has taken none of the bytes waiting for it
// for `timeout`. The snapshots go out every few seconds whatever the
// client does, so one that stops reading shows as acknowledgements that
// stop while bytes wait; its pongs keep the read side alive, so nothing
// else would end it. Closing the socket ends the sender and the receiver.
asio::awaitable<void> watch_stalls(std::shared_ptr<Connection> conn, Clock::duration timeout) {
  const Clock::duration poll = std::max<Clock::duration>(timeout / 6, std::chrono::milliseconds(10));
  const auto timeout_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
  runtime::StallWatch watch;
  while (!conn->ended) {
    conn->stall_timer.expires_after(poll);
    co_await conn->stall_timer.async_wait(kTuple);
    if (conn->ended) break;
    auto& socket = beast::get_lowest_layer(conn->ws).socket();
    const std::optional<runtime::SocketProgress> progress = runtime::socket_progress(socket.native_handle());
    if (!progress) continue;
    const auto now_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count());
    if (watch.observe(*progress, now_ms) >= timeout_ms) {
      boost::system::error_code ignored;
      socket.close(ignored);
      break;
    }
  }
}

// Serves one upgraded connection: a snapshot at once, then one every tick,
// until a send fails, the client closes or receiving fails.
asio::awaitable<void> handle_telemetry_socket(std::shared_ptr<Connection> conn, std::shared_ptr<TelemetrySource> source,
                                              const TelemetryLimits& limits) {
  conn->ws.text(true);
  asio::co_spawn(conn->ws.get_executor(), drain_incoming(conn), asio::detached);
  asio::co_spawn(conn->ws.get_executor(), watch_stalls(conn, limits.write_stall_timeout), asio::detached);
  auto next_tick = std::chrono::steady_clock::now();
  while (!conn->ended) {
    const TelemetrySnapshot snapshot = co_await sample_telemetry_snapshot(*source);
    if (conn->ended) break;
    Result<std::string> frame = snapshot.serialize_json();
    if (!frame) {
      log::warn(kLogTarget, "failed to serialize telemetry snapshot", {{"error", frame.error().message()}});
    } else {
      auto [ec, n] = co_await conn->ws.async_write(asio::buffer(frame.value()), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
    }
    next_tick += limits.snapshot_interval;
    conn->timer.expires_at(next_tick);
    boost::system::error_code wait_ec;
    co_await conn->timer.async_wait(asio::redirect_error(asio::use_awaitable, wait_ec));
  }
  conn->end();
  // Ends the receiver too when the send side gave up first.
  boost::system::error_code ignored;
  beast::get_lowest_layer(conn->ws).socket().close(ignored);
}

http::response<http::string_body> plain_answer(http::status status, unsigned version, std::string body) {
  http::response<http::string_body> res{status, version};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.keep_alive(false);
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

// Connections open now, in all and by source, shared by the accept loop
// (which takes a slot) and the connections (which give theirs back).
class ConnectionSlots {
 public:
  using Address = asio::ip::address;
  enum class Admit { kYes, kFull, kSourceFull };

  explicit ConnectionSlots(const TelemetryLimits& limits) : limits_(limits) {}

  Admit take(const Address& source) {
    const Address key = source_key(source);
    std::lock_guard lock(mu_);
    if (total_ >= limits_.max_connections) return Admit::kFull;
    std::size_t& from = by_source_[key];
    if (from >= limits_.max_per_address) {
      if (from == 0) by_source_.erase(key);
      return Admit::kSourceFull;
    }
    ++from;
    ++total_;
    return Admit::kYes;
  }
  void give_back(const Address& source) {
    const Address key = source_key(source);
    std::lock_guard lock(mu_);
    auto it = by_source_.find(key);
    if (it == by_source_.end()) return;
    --total_;
    if (--it->second == 0) by_source_.erase(it);  // nothing stays behind per address
  }

 private:
  // An IPv4 address as itself (also when mapped into IPv6); an IPv6 one by
  // its /64.
  static Address source_key(const Address& source) {
    if (!source.is_v6()) return source;
    const auto v6 = source.to_v6();
    if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6);
    auto bytes = v6.to_bytes();
    for (std::size_t i = 8; i < bytes.size(); ++i) bytes[i] = 0;
    return asio::ip::address_v6(bytes);
  }

  const TelemetryLimits limits_;
  std::mutex mu_;
  std::size_t total_ = 0;
  std::map<Address, std::size_t> by_source_;
};

// A taken slot, given back when the connection's task ends.
struct Slot {
  Slot(std::shared_ptr<ConnectionSlots> slots, asio::ip::address source)
      : slots(std::move(slots)), source(source) {}
  Slot(Slot&& other) noexcept : slots(std::move(other.slots)), source(other.source) {}
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  Slot& operator=(Slot&&) = delete;
  ~Slot() {
    if (slots) slots->give_back(source);
  }
  std::shared_ptr<ConnectionSlots> slots;
  asio::ip::address source;
};

// The answer to a connection beyond a cap. Written without waiting: a
// client that does not read it loses it, and the socket is closed either
// way, so a flood of connections costs no task and no descriptor held.
template <class TcpSocket>
void refuse_busy(TcpSocket& socket, std::string_view answer) {
  boost::system::error_code ignored;
  socket.non_blocking(true, ignored);
  socket.write_some(asio::buffer(answer), ignored);
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

constexpr std::string_view kTooManyConnections =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 20\r\nConnection: close\r\n\r\nToo many connections";
constexpr std::string_view kTooManyFromSource =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 38\r\nConnection: close\r\n\r\nToo many connections from this address";

// Writes a refusal, stops sending, then reads and drops what the client
// still sends for a bounded time and amount: closing with request bytes
// unread would reset the connection and could lose the answer.
asio::awaitable<void> answer_and_close(beast::tcp_stream& stream, const http::response<http::string_body>& answer) {
  stream.expires_after(std::chrono::seconds(5));
  auto [wec, wn] = co_await http::async_write(stream, answer, asio::as_tuple(asio::use_awaitable));
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  if (wec) co_return;
  std::array<char, 4096> sink;
  for (std::size_t drained = 0; drained < 256 * 1024;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    drained += n;
  }
}

// Reads one request; upgrades GET "/telemetry/ws" and answers anything else.
asio::awaitable<void> serve_http_connection(tcp::socket socket, std::shared_ptr<TelemetrySource> source,
                                            TelemetryLimits limits, [[maybe_unused]] Slot slot,
                                            std::shared_ptr<runtime::RequestMemory> memory) {
  runtime::HeldMemory connection_memory(*memory, kConnectionMemory);
  runtime::HeldMemory buffer_memory(*memory);
  runtime::HeldMemory head_memory(*memory);
  beast::tcp_stream stream(std::move(socket));
  // The buffer's maximum bounds everything the request may make the server
  // hold: the head and the small body, chunk lines included.
  beast::flat_buffer buffer(limits.head_limit + kRequestBodyLimit);
  runtime::BoundedRequestParser<http::string_body> parser(limits.max_header_fields);
  parser.header_limit(static_cast<std::uint32_t>(limits.head_limit));
  parser.body_limit(kRequestBodyLimit);
  stream.expires_after(limits.request_timeout);
  auto [head_ec, head_bytes] = co_await http::async_read_header(stream, buffer, parser, kTuple);
  buffer_memory.set(buffer.capacity());
  head_memory.set(parser.held_bytes(head_bytes));
  boost::system::error_code read_ec = head_ec;
  if (!read_ec && !parser.is_done()) {
    auto [body_ec, body_bytes] = co_await http::async_read(stream, buffer, parser, kTuple);
    buffer_memory.set(buffer.capacity());
    read_ec = body_ec;
  }
  if (read_ec) {
    const bool head_too_long = read_ec == http::error::header_limit ||
                               (read_ec == http::error::buffer_overflow && !parser.is_header_done());
    if (head_too_long) {
      co_await answer_and_close(stream, plain_answer(http::status::request_header_fields_too_large, 11,
                                                     "Request Header Fields Too Large"));
    }
    co_return;
  }
  std::optional<http::request<http::string_body>> held_req(parser.release());
  http::request<http::string_body>& req = *held_req;

  std::string_view target = req.target();
  target = target.substr(0, target.find('?'));
  std::optional<http::response<http::string_body>> answer;
  if (target != kTelemetryPath) {
    answer = plain_answer(http::status::not_found, req.version(), "");
  } else if (req.method() != http::verb::get) {
    answer = plain_answer(http::status::method_not_allowed, req.version(), "");
    answer->set(http::field::allow, "GET");
  } else if (!websocket::is_upgrade(req)) {
    answer = plain_answer(http::status::bad_request, req.version(), "expected a WebSocket upgrade request");
  }
  if (answer) {
    co_await http::async_write(stream, *answer, asio::as_tuple(asio::use_awaitable));
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    co_return;
  }

  stream.expires_never();
  auto conn = std::make_shared<Connection>(stream.release_socket());
  // A client that sends nothing is pinged; one that answers no ping either
  // is gone or not reading, and is dropped.
  runtime::WebSocketBounds bounds;
  bounds.max_message = limits.max_message;
  bounds.handshake_timeout = limits.request_timeout;
  bounds.idle_timeout = limits.idle_timeout;
  bounds.keep_alive_pings = true;
  auto accept_ec = co_await runtime::accept_bounded_websocket(conn->ws, req, bounds);
  if (accept_ec) co_return;
  // The session keeps neither the request nor the read buffer (a client
  // sends nothing before the 101, and the WebSocket reads on its own).
  held_req.reset();
  buffer.clear();
  buffer.shrink_to_fit();
  head_memory.set(0);
  buffer_memory.set(0);
  connection_memory.set(kSessionMemory);
  co_await handle_telemetry_socket(std::move(conn), std::move(source), limits);
}

bool transient_accept_error(const boost::system::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::interrupted;
}

}  // namespace

asio::awaitable<TelemetrySnapshot> sample_telemetry_snapshot(TelemetrySource& source) {
  co_return snapshot_from_reading(co_await source.read());
}

Result<tcp::acceptor> bind_telemetry_listener(asio::any_io_executor executor, const tcp::endpoint& endpoint) {
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error(ec.message());
  return acceptor;
}

asio::awaitable<Status> serve_telemetry_connections(tcp::acceptor acceptor, std::shared_ptr<TelemetrySource> source,
                                                   TelemetryLimits limits,
                                                   std::shared_ptr<runtime::RequestMemory> memory) {
  if (!memory) memory = std::make_shared<runtime::RequestMemory>(limits.trim_after_freed, runtime::heap_trimmer());
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer backoff(executor);
  auto slots = std::make_shared<ConnectionSlots>(limits);
  for (;;) {
    auto [ec, socket] =
        co_await acceptor.async_accept(asio::make_strand(executor), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) co_return ok_status();
    if (ec) {
      if (!transient_accept_error(ec)) co_return Error(ec.message());
      // Out of descriptors or a peer that gave up: wait a moment, go on.
      backoff.expires_after(std::chrono::milliseconds(50));
      co_await backoff.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    boost::system::error_code peer_ec;
    const auto peer = socket.remote_endpoint(peer_ec);
    if (peer_ec) continue;  // already gone
    switch (slots->take(peer.address())) {
      case ConnectionSlots::Admit::kFull: refuse_busy(socket, kTooManyConnections); continue;
      case ConnectionSlots::Admit::kSourceFull: refuse_busy(socket, kTooManyFromSource); continue;
      case ConnectionSlots::Admit::kYes: break;
    }
    auto strand = socket.get_executor();
    asio::co_spawn(strand,
                   serve_http_connection(std::move(socket), source, limits, Slot(slots, peer.address()), memory),
                   asio::detached);
  }
}

asio::awaitable<void> run_telemetry_ws_server(std::shared_ptr<TelemetrySource> source, uint16_t port,
                                              std::string address) {
  auto executor = co_await asio::this_coro::executor;
  const std::string addr = address + ":" + std::to_string(port);
  log::info(kLogTarget, "telemetry websocket server starting", {{"addr", addr}});
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(address, ec);
  if (ec) {
    std::fprintf(stderr, "failed to bind telemetry websocket port: %s\n", ec.message().c_str());
    co_return;
  }
  auto acceptor = bind_telemetry_listener(executor, tcp::endpoint(ip, port));
  if (!acceptor) {
    std::fprintf(stderr, "failed to bind telemetry websocket port: %s\n", acceptor.error().message().c_str());
    co_return;
  }
  Status served = co_await serve_telemetry_connections(std::move(acceptor.value()), std::move(source));
  if (!served) std::fprintf(stderr, "telemetry websocket server crashed: %s\n", served.error().message().c_str());
}

void spawn_telemetry_ws_server(asio::any_io_executor executor, std::shared_ptr<TelemetrySource> source,
                               uint16_t port) {
  asio::co_spawn(executor, run_telemetry_ws_server(std::move(source), port), asio::detached);
}

}  // namespace kovra::telemetry
