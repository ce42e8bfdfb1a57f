#pragma once

#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "api/http/request.h"
#include "core/error.h"

namespace kovra::api::http {

// Server-sent events on a connection that a handler takes over:
//   auto events = co_await EventStream::open(req);
//   if (!events.ok()) co_return Reply::taken_over();
//   co_await events->send(R"({"delta":"hi"})");
//   co_await events->send("[DONE]");
//   co_await events->close();
//   co_return Reply::taken_over();
// The head is 200, text/event-stream, no-cache, chunked, with the CORS
// headers; the connection closes when the stream does. The handler's
// request and connection must stay alive while the stream is used.
// The socket send buffer an event stream asks for (Linux doubles it for
// its bookkeeping: 64 KiB).
inline constexpr int kEventStreamSendBuffer = 32 * 1024;

class EventStream {
 public:
  // Writes the head. An error means the client is gone.
  static asio::awaitable<Result<EventStream>> open(Request& request);

  // One event: "data: <line>" per line of `data`, then a blank line.
  asio::awaitable<Status> send(std::string_view data);
  // Several events, each as send() writes it, in one chunk and one write:
  // a writer that sends what has queued up at once keeps up with a
  // producer of many small events, where one write per event falls behind.
  asio::awaitable<Status> send_all(std::span<const std::string> events);
  // A keep-alive comment, ":" and an empty line, for idle stretches.
  asio::awaitable<Status> keep_alive();
  // Ends the body and closes the connection.
  asio::awaitable<Status> close();

 private:
  explicit EventStream(Connection& conn) : conn_(&conn) {}
  asio::awaitable<Status> write_chunk(std::string_view bytes);

  Connection* conn_;
};

}  // namespace kovra::api::http
