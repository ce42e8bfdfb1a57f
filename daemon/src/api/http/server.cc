#include "api/http/server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "api/http/body_budget.h"
#include "codec/json/reader.h"
#include "core/log.h"
#include "runtime/accept_backoff.h"
#include "runtime/heap_trimmer.h"
#include "runtime/ip_source.h"
#include "runtime/source_lanes.h"
#include "runtime/usable_cpus.h"

namespace kovra::api::http {

using asio::ip::tcp;
namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kTarget = "kovra_daemon";

bool is_disconnect(const beast::error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == asio::error::operation_aborted ||
         ec == beast::error::timeout || ec == bhttp::error::partial_message;
}

// Path and query of an origin-form or absolute-form target.
std::pair<std::string_view, std::string_view> split_target(std::string_view target) {
  if (target.starts_with("http://") || target.starts_with("https://")) {
    std::size_t authority = target.find("//") + 2;
    std::size_t path = target.find('/', authority);
    target = path == std::string_view::npos ? std::string_view("/") : target.substr(path);
  }
  std::size_t q = target.find('?');
  if (q == std::string_view::npos) return {target, {}};
  return {target.substr(0, q), target.substr(q + 1)};
}

// kBusy: the body would pass the server's budget of body bytes held at
// once; it is left unread. kLineTooLong: a chunk line or the trailer passed
// the chunk line limit.
enum class BodyRead { kComplete, kTooLarge, kBusy, kLineTooLong, kMalformed, kGone };

// What a connection holds besides its read buffer, its head and its body
// (socket, timer, coroutine frames, parser), as a nominal figure for the
// request memory.
constexpr std::size_t kConnectionMemory = 4096;
// A read buffer that grew past this (a long head, a long chunk line) is
// freed once its request is in, so that a connection kept alive, or taken
// over by a WebSocket, does not hold it.
constexpr std::size_t kKeptReadBuffer = 4096;
// Replies larger than this are watched for a client that stops taking them.
constexpr std::size_t kStallWatchedReply = 64 * 1024;

using Clock = std::chrono::steady_clock;

// The request deadline of one connection: while the server waits for a
// request (head and body) or writes a reply, the client has a bounded time
// for it; while a handler runs, no deadline applies. A timer started and
// cancelled around every read and write costs a timer-queue insertion and a
// cancelled completion each; instead the session notes when each phase
// began, and one timer per connection wakes at the deadline it last saw and
// closes the socket only if that same phase is still running. Session and
// watch run on the connection's strand.
//
// A large reply's write has a second, shorter bound: the client must take
// some of it every stall_timeout. Each piece the socket takes moves that
// deadline on; the timer finds the moved one when it wakes and sleeps
// again. A small reply goes into the socket's buffer at once, so it is left
// the whole timeout and costs no extra timer operation.
struct RequestWatch {
  RequestWatch(const asio::any_io_executor& executor, Clock::duration timeout, Clock::duration stall_timeout)
      : timer(executor), timeout(timeout), stall_timeout(stall_timeout) {}

  void arm() {
    deadline = Clock::now() + timeout;
    stall_deadline.reset();
    ++phase;
  }
  void disarm() {
    deadline.reset();
    stall_deadline.reset();
  }
  // Starts the stall bound of a reply's write. The timer may sleep until a
  // whole timeout from its last wake, later than this deadline: it is woken
  // to look again.
  void watch_stalls() {
    progress();
    if (timer.expiry() > *stall_deadline) timer.cancel();
  }
  // The client took part of a reply.
  void progress() { stall_deadline = Clock::now() + stall_timeout; }
  // The earlier of the two deadlines, when a phase runs.
  std::optional<Clock::time_point> due() const {
    if (!deadline) return std::nullopt;
    return stall_deadline ? std::min(*deadline, *stall_deadline) : *deadline;
  }

  asio::steady_timer timer;
  Clock::duration timeout;
  Clock::duration stall_timeout;
  std::optional<Clock::time_point> deadline;        // set while a phase runs
  std::optional<Clock::time_point> stall_deadline;  // set while a reply is written
  std::uint64_t phase = 0;                          // which phase, counted from 1
  beast::tcp_stream* stream = nullptr;              // cleared when the session ends
};

// Until the session ends (stream cleared, timer cancelled).
asio::awaitable<void> watch_requests(std::shared_ptr<RequestWatch> watch) {
  for (;;) {
    const std::uint64_t phase = watch->phase;
    // Between phases, none can be due sooner than one timeout from now.
    const std::optional<Clock::time_point> due = watch->due();
    watch->timer.expires_at(due ? *due : Clock::now() + watch->timeout);
    // A cancelled wait finds the stream cleared.
    co_await watch->timer.async_wait(kTuple);
    if (watch->stream == nullptr) co_return;
    const std::optional<Clock::time_point> now_due = watch->due();
    if (now_due && watch->phase == phase && Clock::now() >= *now_due) {
      // The pending read or write then ends with an error and the session
      // with it.
      beast::error_code ignored;
      watch->stream->socket().close(ignored);
      co_return;
    }
  }
}

// The answer to a connection beyond the cap. Written without waiting: a
// client that does not read it loses it, and the socket is closed either
// way, so a flood of connections costs no task and no descriptor held.
constexpr std::string_view kTooManyConnections =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 20\r\nConnection: close\r\n\r\nToo many connections";
constexpr std::string_view kShuttingDownAnswer =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 25\r\nConnection: close\r\n\r\nThe node is shutting down";
constexpr std::string_view kShuttingDown = "The node is shutting down";

template <class Socket>
void refuse_busy(Socket& socket, std::string_view answer = kTooManyConnections) {
  beast::error_code ignored;
  socket.non_blocking(true, ignored);
  socket.write_some(asio::buffer(answer), ignored);
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

// The accepted socket moved onto a strand of its source's lane (its
// IPv4 address, or its IPv6 /64). On failure the connection is closed.
tcp::socket on_source_lane(runtime::SourceLanes& lanes, tcp::socket accepted, beast::error_code& ec) {
  const tcp::endpoint peer = accepted.remote_endpoint(ec);
  if (ec) return accepted;
  tcp::socket socket(asio::make_strand(lanes.lane(runtime::source_key(peer.address()).to_string())));
  const auto protocol = peer.protocol();
  const auto handle = accepted.release(ec);
  if (!ec) socket.assign(protocol, handle, ec);
  return socket;
}

}  // namespace

struct HttpServer::Shared {
  Shared(Router r, CorsPolicy c, ServerLimits l)
      : router(std::move(r)),
        cors(std::move(c)),
        limits(l),
        bodies(limits.body_budget),
        replies(limits.reply_budget),
        memory(limits.trim_after_freed, runtime::heap_trimmer()) {}

  Router router;
  CorsPolicy cors;
  ServerLimits limits;
  std::atomic<std::size_t> open{0};
  BodyBudget bodies;
  BodyBudget replies;
  RequestMemory memory;
  std::shared_ptr<const std::atomic<bool>> closing;  // set once before serving

  // Counts the connection in, or answers 503 and closes it when the cap is
  // reached. Called by the accept loop only.
  template <class Socket>
  bool admit(Socket& socket) {
    if (closing && closing->load()) {
      refuse_busy(socket, kShuttingDownAnswer);
      return false;
    }
    if (open.load() >= limits.max_connections) {
      refuse_busy(socket);
      return false;
    }
    open.fetch_add(1);
    return true;
  }
  asio::awaitable<void> run_connection(tcp::socket socket);
};

namespace {

// One request after another on one connection.
class Session {
 public:
  Session(Connection& conn, const Router& router, const ServerLimits& limits, RequestWatch& watch, BodyBudget& bodies,
          BodyBudget& replies, RequestMemory& memory, const std::atomic<bool>* closing)
      : conn_(conn),
        router_(router),
        limits_(limits),
        watch_(watch),
        bodies_(bodies),
        replies_(replies),
        memory_(memory),
        closing_(closing),
        buffer_(memory) {}

  // Serves until the peer goes, keep-alive ends, or a handler takes over.
  asio::awaitable<void> run() {
    // (GCC 12 miscompiles co_await in a loop condition.)
    for (;;) {
      bool more = co_await serve_one();
      if (!more) break;
    }
  }

 private:
  // False when the connection must not be used again.
  asio::awaitable<bool> serve_one() {
    // Declared before the parser: the body's share and the head's are
    // given back once the message itself is freed.
    BodyReservation reservation(bodies_, limits_.body_budget_exempt, memory_);
    HeldMemory head_memory(memory_);
    runtime::BoundedRequestParser<bhttp::string_body> parser(limits_.max_header_fields);
    parser.header_limit(static_cast<std::uint32_t>(limits_.header_limit));
    parser.body_limit(boost::none);  // checked below, once the route is known
    watch_.arm();
    auto [ec, n] = co_await bhttp::async_read_header(conn_.stream(), conn_.buffer(), parser, kTuple);
    note_buffer();
    head_memory.set(parser.held_bytes(n));
    if (ec) {
      if (is_disconnect(ec)) co_return false;
      bhttp::status status =
          ec == bhttp::error::header_limit ? bhttp::status::request_header_fields_too_large : bhttp::status::bad_request;
      Response refusal = text_response(status, std::string(bhttp::obsolete_reason(status)));
      co_await write_and_close(std::move(refusal), "");
      co_return false;
    }
    const auto& head = parser.get();
    std::string origin(head[bhttp::field::origin]);
    bool keep_alive = head.keep_alive();
    unsigned version = head.version();

    // Winding down: nothing more is taken on, whatever the request.
    if (closing_ != nullptr && closing_->load()) {
      Response refusal = text_response(bhttp::status::service_unavailable, std::string(kShuttingDown));
      co_return co_await finish(std::move(refusal), version, false, origin, false);
    }

    // Any OPTIONS request is the CORS layer's.
    if (head.method() == bhttp::verb::options) {
      BodyRead body = BodyRead::kComplete;
      if (!parser.is_done()) body = co_await read_body(parser, false, reservation);
      if (body == BodyRead::kGone) co_return false;
      bool reuse = keep_alive && body == BodyRead::kComplete;
      Response preflight = conn_.cors().preflight(origin, version, reuse);
      co_return co_await write(preflight, reuse);
    }

    auto [path, query] = split_target(head.target());
    Lookup found = router_.find(head.method(), path);
    if (!std::holds_alternative<RouteMatch>(found)) {
      Response res = empty_response(std::holds_alternative<PathUnknown>(found) ? bhttp::status::not_found
                                                                               : bhttp::status::method_not_allowed);
      if (auto* m = std::get_if<MethodNotAllowed>(&found)) res.set(bhttp::field::allow, m->allow);
      BodyRead body = BodyRead::kComplete;
      if (!parser.is_done()) body = co_await read_body(parser, false, reservation);
      if (body == BodyRead::kGone) co_return false;
      co_return co_await finish(std::move(res), version, keep_alive && body == BodyRead::kComplete, origin, false);
    }

    RouteMatch& match = std::get<RouteMatch>(found);
    // Most requests carry no body: no coroutine frame for them.
    BodyRead body = BodyRead::kComplete;
    if (!parser.is_done()) body = co_await read_body(parser, true, reservation);
    switch (body) {
      case BodyRead::kGone: co_return false;
      case BodyRead::kTooLarge: {
        Response refusal =
            text_response(bhttp::status::payload_too_large, "Failed to buffer the request body: length limit exceeded");
        co_return co_await finish(std::move(refusal), version, false, origin, false);
      }
      case BodyRead::kBusy: {
        Response refusal = text_response(bhttp::status::service_unavailable, "Too many request bodies in flight");
        refusal.set(bhttp::field::retry_after, "1");
        co_return co_await finish(std::move(refusal), version, false, origin, false);
      }
      case BodyRead::kLineTooLong: {
        Response refusal = text_response(
            bhttp::status::bad_request,
            "Failed to buffer the request body: chunk line or trailer longer than " +
                std::to_string(limits_.chunk_line_limit) + " bytes");
        co_return co_await finish(std::move(refusal), version, false, origin, false);
      }
      case BodyRead::kMalformed: {
        Response refusal = text_response(bhttp::status::bad_request, "Failed to buffer the request body: " + body_error_);
        co_return co_await finish(std::move(refusal), version, false, origin, false);
      }
      case BodyRead::kComplete: break;
    }

    // The request is in; the handler takes as long as it takes.
    watch_.disarm();
    free_read_buffer();
    RequestMessage message = parser.release();
    bool is_head = message.method() == bhttp::verb::head;
    Request request{message, path, query, {}, true, &conn_, &reservation};
    // `path` and `query` pointed into the parser's message; repoint them.
    std::tie(request.path, request.query) = split_target(message.target());
    for (auto& [name, raw] : match.raw_params) {
      std::optional<std::string> decoded = percent_decode_segment(raw);
      if (!decoded) {
        Response refusal =
            text_response(bhttp::status::bad_request, "Invalid URL: Cannot parse `" + raw + "` to a UTF-8 string");
        co_return co_await finish(std::move(refusal), version, keep_alive, origin, is_head);
      }
      // Path parameters are bounded like every other text a caller sends.
      if (decoded->size() > json::kDefaultCallerTextBytes) {
        Response refusal = text_response(bhttp::status::bad_request,
                                         "Invalid URL: path parameter `" + name + "` is longer than " +
                                             std::to_string(json::kDefaultCallerTextBytes) + " bytes");
        co_return co_await finish(std::move(refusal), version, keep_alive, origin, is_head);
      }
      request.params.emplace_back(name, std::move(*decoded));
    }
    request.effects_allowed = !(is_head && match.route->head == HeadMode::kWithoutEffects);

    // Declared before the reply: its share is given back once the reply
    // itself is freed.
    BodyReservation reply_share(replies_, limits_.reply_budget_exempt, memory_);
    request.reply_share = &reply_share;
    std::optional<Reply> reply;
    try {
      reply.emplace(co_await match.route->handler(request));
    } catch (const std::exception& e) {
      log::error(kTarget, "control-plane handler failed", {{"error", e.what()}, {"path", std::string(request.path)}});
      reply.emplace(text_response(bhttp::status::internal_server_error, "Internal Server Error"));
    }
    if (reply->is_taken_over()) co_return false;
    // The handler's reply is written from where it lies, without a move
    // into another coroutine frame.
    prepare(reply->response(), version, keep_alive, origin, is_head);
    const std::size_t reply_size = reply->response().body().size();
    const std::size_t taken = reply_share.covered();
    if (!reply_share.grow(reply_size > taken ? reply_size - taken : 0)) {
      // The reply is dropped at once; the client may ask again. It was
      // built all the same, and what its building took is freed heap like
      // a body's: counted as freed, so that a flood of refused replies
      // leads to a trim as a flood of admitted ones does.
      {
        HeldMemory built(memory_, reply_size);
        reply.reset();
      }
      co_return co_await finish(replies_full_response(), version, keep_alive, origin, is_head);
    }
    co_return co_await write(reply->response(), keep_alive);
  }

  // Reads the rest of the body into `reservation`'s share of the budget:
  // a declared length is taken whole before anything is read (or sent: 100
  // Continue), a chunked body takes each chunk as its header arrives.
  // `enforce_limit` applies the body limit; otherwise an oversized body is
  // left unread and the connection closes.
  asio::awaitable<BodyRead> read_body(bhttp::request_parser<bhttp::string_body>& parser, bool enforce_limit,
                                      BodyReservation& reservation) {
    if (parser.is_done()) co_return BodyRead::kComplete;
    auto length = parser.content_length();
    if (length && *length > limits_.body_limit) co_return enforce_limit ? BodyRead::kTooLarge : BodyRead::kMalformed;
    if (length && !reservation.grow(static_cast<std::size_t>(*length))) co_return BodyRead::kBusy;
    chunks_ = ChunkShare{&reservation, false};
    if (!length) parser.on_chunk_header(chunks_);
    parser.body_limit(limits_.body_limit);
    if (parser.get()[bhttp::field::expect] == "100-continue") {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [wec, wn] = co_await asio::async_write(conn_.stream(), asio::buffer(kContinue), kTuple);
      if (wec) co_return BodyRead::kGone;
    }
    beast::error_code ec;
    if (length) {
      auto [rec, n] = co_await bhttp::async_read(conn_.stream(), conn_.buffer(), parser, kTuple);
      ec = rec;
    } else {
      ec = co_await read_chunked(parser);
    }
    note_buffer();
    if (!ec) co_return BodyRead::kComplete;
    if (chunks_.refused) co_return BodyRead::kBusy;
    if (ec == bhttp::error::body_limit) co_return enforce_limit ? BodyRead::kTooLarge : BodyRead::kMalformed;
    if (ec == bhttp::error::buffer_overflow) co_return BodyRead::kLineTooLong;
    if (is_disconnect(ec)) co_return BodyRead::kGone;
    body_error_ = ec.message();
    co_return BodyRead::kMalformed;
  }

  // A chunked body with the read buffer bound to the chunk line limit.
  // Whatever came along with the head is parsed first, so that the buffer
  // holds nothing but the start of an unfinished chunk line or trailer
  // when the bound is set (its max_size must never be below its size).
  asio::awaitable<beast::error_code> read_chunked(bhttp::request_parser<bhttp::string_body>& parser) {
    beast::flat_buffer& buffer = conn_.buffer();
    beast::error_code ec;
    if (buffer.size() > 0) {
      parser.eager(true);
      buffer.consume(parser.put(buffer.data(), ec));
      if (ec == bhttp::error::need_more) ec = {};
      if (ec || parser.is_done()) co_return ec;
    }
    // An unfinished line already at the bound fails the first read.
    buffer.max_size(std::max(limits_.chunk_line_limit, buffer.size()));
    auto [rec, n] = co_await bhttp::async_read(conn_.stream(), buffer, parser, kTuple);
    buffer.max_size(std::max(limits_.header_limit, buffer.size()));
    co_return rec;
  }

  void note_buffer() { buffer_.set(conn_.buffer().capacity()); }

  void free_read_buffer() {
    beast::flat_buffer& buffer = conn_.buffer();
    if (buffer.size() == 0 && buffer.capacity() > kKeptReadBuffer) buffer.shrink_to_fit();
    note_buffer();
  }

  // CORS headers, HEAD without a body, then the write.
  asio::awaitable<bool> finish(Response res, unsigned version, bool keep_alive, const std::string& origin,
                               bool is_head) {
    prepare(res, version, keep_alive, origin, is_head);
    co_return co_await write(res, keep_alive);
  }

  void prepare(Response& res, unsigned version, bool keep_alive, const std::string& origin, bool is_head) const {
    res.version(version);
    res.keep_alive(keep_alive);
    conn_.cors().decorate(origin, res);
    if (is_head) {
      res.content_length(res.body().size());
      res.body().clear();
    } else {
      res.prepare_payload();
    }
  }

  // `res` must stay alive until the write completes.
  // Written piece by piece, so that a client that stops taking the reply
  // is found by the stall deadline, not only by the whole write's.
  asio::awaitable<bool> write(Response& res, bool keep_alive) {
    bhttp::response_serializer<bhttp::string_body> sr(res);
    watch_.arm();
    if (res.body().size() > kStallWatchedReply) watch_.watch_stalls();
    beast::error_code ec;
    while (!sr.is_done()) {
      auto [wec, n] = co_await bhttp::async_write_some(conn_.stream(), sr, kTuple);
      if (wec) {
        ec = wec;
        break;
      }
      if (watch_.stall_deadline) watch_.progress();
    }
    watch_.disarm();
    if (ec) co_return false;
    if (!keep_alive) {
      co_await linger_close();
      co_return false;
    }
    co_return true;
  }

  // Closing with unread request bytes pending would reset the connection
  // and could destroy the reply before the client reads it (a refused
  // oversized upload, say). So: stop sending, then read and drop what the
  // client still sends, for a bounded time and amount, until it closes.
  asio::awaitable<void> linger_close() {
    beast::error_code ignored;
    conn_.stream().socket().shutdown(tcp::socket::shutdown_send, ignored);
    conn_.stream().expires_after(std::chrono::seconds(2));
    std::size_t drained = 0;
    char sink[16384];
    while (drained < 8 * limits_.body_limit) {
      auto [ec, n] = co_await conn_.stream().async_read_some(asio::buffer(sink), kTuple);
      if (ec) break;
      drained += n;
    }
    conn_.stream().expires_never();
  }

  asio::awaitable<void> write_and_close(Response res, const std::string& origin) {
    co_await finish(std::move(res), 11, false, origin, false);
  }

  // Takes each chunk's bytes from the budget before they are read; the
  // parser holds it by reference, so it lives as long as the session.
  struct ChunkShare {
    BodyReservation* reservation = nullptr;
    bool refused = false;
    void operator()(std::uint64_t size, beast::string_view, beast::error_code& ec) {
      if (reservation->grow(static_cast<std::size_t>(size))) return;
      refused = true;
      ec = asio::error::no_buffer_space;
    }
  };

  Connection& conn_;
  const Router& router_;
  const ServerLimits& limits_;
  RequestWatch& watch_;
  BodyBudget& bodies_;
  BodyBudget& replies_;
  RequestMemory& memory_;
  const std::atomic<bool>* closing_;  // none: the server never winds down
  HeldMemory buffer_;                 // the read buffer's capacity
  ChunkShare chunks_;
  std::string body_error_;
};

}  // namespace

asio::awaitable<void> HttpServer::Shared::run_connection(tcp::socket socket) {
  struct Counted {
    std::atomic<std::size_t>& open;
    ~Counted() { open.fetch_sub(1); }
  } counted{open};
  HeldMemory connection_memory(memory, kConnectionMemory);
  auto executor = socket.get_executor();
  Connection conn(beast::tcp_stream(std::move(socket)), cors, limits, bodies, memory);
  auto watch = std::make_shared<RequestWatch>(executor, limits.request_timeout, limits.reply_stall_timeout);
  watch->stream = &conn.stream();
  Session session(conn, router, limits, *watch, bodies, replies, memory, closing.get());
  asio::co_spawn(executor, watch_requests(watch), asio::detached);
  try {
    co_await session.run();
  } catch (const std::exception& e) {
    log::warn(kTarget, "control-plane connection failed", {{"error", e.what()}});
  }
  watch->stream = nullptr;
  watch->timer.cancel();
}

HttpServer::HttpServer(Router router, CorsPolicy cors, ServerLimits limits)
    : shared_(std::make_shared<Shared>(std::move(router), std::move(cors), limits)) {}

Status HttpServer::bind(asio::any_io_executor executor, const tcp::endpoint& endpoint) {
  auto acceptor = std::make_unique<tcp::acceptor>(executor);
  beast::error_code ec;
  acceptor->open(endpoint.protocol(), ec);
  if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error(ec.message());
  acceptor_ = std::move(acceptor);
  return {};
}

std::size_t HttpServer::open_connections() const { return shared_->open.load(); }

std::size_t HttpServer::body_bytes_in_flight() const { return shared_->bodies.in_use(); }

std::size_t HttpServer::request_memory_held() const { return shared_->memory.held(); }

std::size_t HttpServer::reply_bytes_in_flight() const { return shared_->replies.in_use(); }

void HttpServer::refuse_requests_once(std::shared_ptr<const std::atomic<bool>> closing) {
  shared_->closing = std::move(closing);
}

tcp::endpoint HttpServer::local_endpoint() const {
  beast::error_code ec;
  return acceptor_ ? acceptor_->local_endpoint(ec) : tcp::endpoint();
}

void HttpServer::close() {
  if (acceptor_) {
    beast::error_code ignored;
    acceptor_->close(ignored);
  }
}

asio::awaitable<Status> HttpServer::serve() {
  if (!acceptor_) co_return Error("server is not bound");
  auto executor = acceptor_->get_executor();
  // Every failure that is not one connection's own is logged and waited
  // out for a second (one line a second at most while it lasts).
  runtime::AcceptBackoff backoff(std::chrono::seconds(1), std::chrono::seconds(1));
  // Each connection's work runs on its source's lane, sharing the threads
  // with every other source's by the time it takes, so that a flood of
  // connections from one address queues behind itself rather than in
  // front of other callers. As many runners as the node's pool has
  // threads.
  auto lanes = runtime::SourceLanes::make(executor, runtime::pool_threads());
  while (acceptor_->is_open()) {
    auto [ec, accepted] = co_await acceptor_->async_accept(executor, kTuple);
    if (!ec) {
      if (!shared_->admit(accepted)) continue;
      tcp::socket socket = on_source_lane(*lanes, std::move(accepted), ec);
      if (ec) {
        shared_->open.fetch_sub(1);
        continue;
      }
      socket.set_option(tcp::no_delay(true), ec);
      auto shared = shared_;
      asio::co_spawn(socket.get_executor(),
                     [shared, s = std::move(socket)]() mutable { return shared->run_connection(std::move(s)); },
                     asio::detached);
      continue;
    }
    if (ec == asio::error::operation_aborted) break;  // close()
    const auto step = backoff.on_error(ec);
    if (step.wait.count() == 0) continue;
    log::error(kTarget, "accept error: " + ec.message());
    asio::steady_timer pause(executor, step.wait);
    co_await pause.async_wait(kTuple);
  }
  co_return Status();
}

}  // namespace kovra::api::http
