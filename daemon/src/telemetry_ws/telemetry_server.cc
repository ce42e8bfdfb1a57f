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
#include <chrono>
#include <cstdio>

#include "core/log.h"

namespace kovra::telemetry {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kLogTarget = "kovra_daemon::telemetry_ws";
constexpr auto kTickInterval = std::chrono::seconds(2);
constexpr auto kRequestTimeout = std::chrono::seconds(30);
constexpr std::uint64_t kRequestBodyLimit = 4096;

using Socket = websocket::stream<beast::tcp_stream>;

// Shared by the sender and the receiver of one connection; both run on the
// connection's strand.
struct Connection {
  explicit Connection(tcp::socket socket) : ws(std::move(socket)), timer(ws.get_executor()) {}
  Socket ws;
  asio::steady_timer timer;
  bool ended = false;
};

// Reads and drops whatever the client sends until Close or an error, then
// wakes the sender so the connection ends.
asio::awaitable<void> drain_incoming(std::shared_ptr<Connection> conn) {
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await conn->ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    buffer.consume(n);
  }
  conn->ended = true;
  conn->timer.cancel();
}

// Serves one upgraded connection: a snapshot at once, then one every tick,
// until a send fails, the client closes or receiving fails.
asio::awaitable<void> handle_telemetry_socket(std::shared_ptr<Connection> conn,
                                              std::shared_ptr<TelemetrySource> source) {
  conn->ws.text(true);
  asio::co_spawn(conn->ws.get_executor(), drain_incoming(conn), asio::detached);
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
    next_tick += kTickInterval;
    conn->timer.expires_at(next_tick);
    boost::system::error_code wait_ec;
    co_await conn->timer.async_wait(asio::redirect_error(asio::use_awaitable, wait_ec));
  }
  conn->ended = true;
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

// Reads one request; upgrades GET "/telemetry/ws" and answers anything else.
asio::awaitable<void> serve_http_connection(tcp::socket socket, std::shared_ptr<TelemetrySource> source) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  parser.body_limit(kRequestBodyLimit);
  stream.expires_after(kRequestTimeout);
  auto [read_ec, n] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  if (read_ec) co_return;
  http::request<http::string_body> req = parser.release();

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
  // Only the handshake is timed: a quiet client is fine, a dead one is found
  // by the next failed send.
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = kRequestTimeout;
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  conn->ws.set_option(timeouts);
  auto [accept_ec] = co_await conn->ws.async_accept(req, asio::as_tuple(asio::use_awaitable));
  if (accept_ec) co_return;
  co_await handle_telemetry_socket(std::move(conn), std::move(source));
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

asio::awaitable<Status> serve_telemetry_connections(tcp::acceptor acceptor, std::shared_ptr<TelemetrySource> source) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer backoff(executor);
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
    auto strand = socket.get_executor();
    asio::co_spawn(strand, serve_http_connection(std::move(socket), source), asio::detached);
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
