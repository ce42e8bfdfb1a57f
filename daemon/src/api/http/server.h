#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "api/http/cors.h"
#include "api/http/router.h"
#include "core/error.h"
#include "runtime/bounded_request_parser.h"
#include "runtime/request_memory.h"

namespace kovra::api::http {

struct ServerLimits {
  std::size_t body_limit = 2 * 1024 * 1024;  // larger bodies get 413
  // Larger heads get 431. A connection's read buffer holds at most this
  // much while it reads a head, whatever it holds: the bytes of one head,
  // with the first bytes of its body that came along.
  std::size_t header_limit = 64 * 1024;
  // Header fields of one head; a head with more gets 431 too. Each field
  // costs the parser some 80 bytes beyond its text, so 64 KiB of tiny
  // fields would hold over 1 MiB.
  std::size_t max_header_fields = runtime::kMaxHeaderFields;
  // While a chunked body is read, the read buffer holds at most this much:
  // one chunk's size line, or the last chunk's line with the trailer. A
  // longer one gets 400 as soon as this many bytes of it have come, and
  // the connection closes. Chunk data is not held there; it goes to the
  // body as it arrives.
  std::size_t chunk_line_limit = 16 * 1024;
  // A client must deliver a whole request, head and body, within this
  // time from its first byte being awaited; a connection that has not is
  // closed. Handlers run without it.
  std::chrono::steady_clock::duration request_timeout = std::chrono::seconds(60);
  // A WebSocket the server upgraded is closed when its client sends
  // nothing for this long while the server waits for a message.
  std::chrono::steady_clock::duration websocket_idle_timeout = std::chrono::minutes(5);
  // Connections open at once, upgraded ones included. One beyond it is
  // answered 503 and closed at once.
  std::size_t max_connections = 1024;
  // Bytes of request bodies all connections hold at once, being read or
  // with their handler; messages read on upgraded WebSockets count too. A request whose body would pass it is answered 503
  // at once and its connection closed, its body unread.
  std::size_t body_budget = 64 * 1024 * 1024;
  // The first bytes of every body that the budget does not count, so that
  // uploads holding the whole budget cannot starve the small JSON bodies
  // of honest callers. Bounded by the connection cap: at most
  // max_connections times this on top of the budget.
  std::size_t body_budget_exempt = 64 * 1024;
  // Freed heap memory is handed back to the system once this many bytes of
  // request memory (bodies, counted or not, heads, read buffers, replies,
  // connections) have been freed since its last peak.
  std::size_t trim_after_freed = 8 * 1024 * 1024;
  // Bytes of replies all connections hold at once while their clients take
  // them. A reply that would pass it is dropped and answered 503 instead;
  // the first `reply_budget_exempt` bytes of each are not counted, so small
  // answers always go out (at most max_connections times that more).
  std::size_t reply_budget = 32 * 1024 * 1024;
  std::size_t reply_budget_exempt = 16 * 1024;
  // A reply of more than 64 KiB whose client takes none of it for this long
  // is dropped and the connection closed, well before the whole write's
  // request_timeout.
  std::chrono::steady_clock::duration reply_stall_timeout = std::chrono::seconds(15);
};

class BodyBudget;
using runtime::RequestMemory;

// One accepted connection, as a handler that takes it over sees it.
class Connection {
 public:
  Connection(beast::tcp_stream stream, const CorsPolicy& cors, const ServerLimits& limits, BodyBudget& bodies,
             RequestMemory& memory)
      : stream_(std::move(stream)),
        buffer_(limits.header_limit),
        cors_(cors),
        limits_(limits),
        bodies_(bodies),
        memory_(memory) {}

  // The socket. A handler that takes the connection over (WebSocket,
  // server-sent events) may move it out; it then answers Reply::taken_over().
  beast::tcp_stream& stream() { return stream_; }
  // Bytes already read past the current request (none, normally, once a
  // request is in: a client waits for its answer). Its max_size() is the
  // head limit, so every read through it is bounded; a handler that takes
  // the connection over and reads through it, a whole WebSocket message
  // say, gets buffer_overflow past that bound, and must set a bound of its
  // own to read more.
  beast::flat_buffer& buffer() { return buffer_; }
  const CorsPolicy& cors() const { return cors_; }
  const ServerLimits& limits() const { return limits_; }
  // The server's body budget, which messages on its WebSockets share.
  BodyBudget& bodies() const { return bodies_; }
  // The server's count of request memory, which those messages join.
  RequestMemory& memory() const { return memory_; }

 private:
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  const CorsPolicy& cors_;
  const ServerLimits& limits_;
  BodyBudget& bodies_;
  RequestMemory& memory_;
};

// An HTTP/1.1 server over plain TCP: keep-alive, the CORS policy around
// every reply, OPTIONS answered by the policy, HEAD on GET routes, 404 and
// 405 from the router, the body limit and the body budget. Each connection runs as its own
// coroutine on its own strand, so handlers of one connection never run
// concurrently with each other; many connections run in parallel on a
// multi-threaded io_context.
class HttpServer {
 public:
  HttpServer(Router router, CorsPolicy cors, ServerLimits limits = {});
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Opens the listener. The error carries the system's text.
  Status bind(asio::any_io_executor executor, const asio::ip::tcp::endpoint& endpoint);
  asio::ip::tcp::endpoint local_endpoint() const;

  // Accepts until close(); then returns success. Aborted or reset accepts
  // are skipped; other accept errors are logged ("accept error: ...") and
  // accepting resumes after one second. Connections share the router and
  // policy, so they may outlive the server object.
  asio::awaitable<Status> serve();

  // Stops accepting; open connections carry on.
  void close();

  // Once `closing` is set, every request whose head comes in from then on,
  // and every new connection, is answered 503 "The node is shutting down"
  // and its connection closed, so nothing more is taken on while the
  // process winds down. Call before serve().
  void refuse_requests_once(std::shared_ptr<const std::atomic<bool>> closing);

  // Connections open now.
  std::size_t open_connections() const;
  // Bytes of the body budget taken now.
  std::size_t body_bytes_in_flight() const;
  // Bytes of request memory held now: bodies, counted or not, heads as
  // the parser holds them, read buffers, replies being written, and a
  // nominal figure for each connection.
  std::size_t request_memory_held() const;
  // Bytes of the reply budget taken now.
  std::size_t reply_bytes_in_flight() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor_;
};

}  // namespace kovra::api::http
