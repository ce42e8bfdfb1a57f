#include "api/http/event_stream.h"

#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "api/http/server.h"

namespace kovra::api::http {
namespace {
constexpr auto kStreamTuple = asio::as_tuple(asio::use_awaitable);

// "data: <line>" per line of `data`, then a blank line.
void append_event(std::string& out, std::string_view data) {
  std::size_t start = 0;
  while (true) {
    std::size_t nl = data.find('\n', start);
    out += "data: ";
    out += data.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    out += '\n';
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  out += '\n';
}

}  // namespace

asio::awaitable<Result<EventStream>> EventStream::open(Request& request) {
  Connection& conn = *request.connection;
  // The kernel would otherwise grow this socket's send buffer to some 2 MB
  // on loopback even for a client that reads nothing, and a stream's
  // producer would fill all of it before its own buffer showed the client
  // had fallen behind. Loopback clients that read need no more than this.
  beast::error_code ignored;
  conn.stream().socket().set_option(asio::socket_base::send_buffer_size(kEventStreamSendBuffer), ignored);
  bhttp::response<bhttp::empty_body> head(bhttp::status::ok, request.message.version());
  head.set(bhttp::field::content_type, "text/event-stream");
  head.set(bhttp::field::cache_control, "no-cache");
  head.chunked(true);
  head.keep_alive(false);
  Response cors_only(bhttp::status::ok, 11);
  conn.cors().decorate(request.header("origin"), cors_only);
  for (const auto& field : cors_only) head.set(field.name_string(), field.value());
  bhttp::response_serializer<bhttp::empty_body> sr(head);
  auto [ec, n] = co_await bhttp::async_write_header(conn.stream(), sr, kStreamTuple);
  if (ec) co_return Error(ec.message());
  co_return EventStream(conn);
}

asio::awaitable<Status> EventStream::send(std::string_view data) {
  std::string event;
  append_event(event, data);
  co_return co_await write_chunk(event);
}

asio::awaitable<Status> EventStream::send_all(std::span<const std::string> events) {
  std::string chunk;
  for (const std::string& data : events) append_event(chunk, data);
  co_return co_await write_chunk(chunk);
}

asio::awaitable<Status> EventStream::keep_alive() { co_return co_await write_chunk(":\n\n"); }

asio::awaitable<Status> EventStream::write_chunk(std::string_view bytes) {
  auto [ec, n] = co_await asio::async_write(conn_->stream(), bhttp::make_chunk(asio::buffer(bytes)), kStreamTuple);
  if (ec) co_return Error(ec.message());
  co_return Status();
}

asio::awaitable<Status> EventStream::close() {
  auto [ec, n] = co_await asio::async_write(conn_->stream(), bhttp::make_chunk_last(), kStreamTuple);
  beast::error_code ignored;
  conn_->stream().socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  if (ec) co_return Error(ec.message());
  co_return Status();
}

}  // namespace kovra::api::http
