#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace kovra::api::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

using Response = bhttp::response<bhttp::string_body>;
using RequestMessage = bhttp::request<bhttp::string_body>;

class Connection;
class BodyReservation;

// One request as a handler sees it. The message and the connection stay
// valid until the handler's coroutine completes.
struct Request {
  const RequestMessage& message;
  std::string_view path;   // as received, percent-encoded, without the query
  std::string_view query;  // the raw text after "?", empty when none
  // Path parameters by name, percent-decoded, in pattern order.
  std::vector<std::pair<std::string, std::string>> params;
  // False for HEAD on a route marked as removing items: the handler must
  // answer as its GET would but change nothing.
  bool effects_allowed = true;
  Connection* connection = nullptr;
  // The body's share of the server's body budget; its decoded form is
  // taken from it too (json_body), so both are given back with it when the
  // request is done. None in requests made outside the server.
  BodyReservation* body_share = nullptr;
  // The reply's share of the server's reply budget. A handler that builds
  // a large reply over several turns of the pool takes its bytes here as
  // they grow, so that replies half built are counted as finished ones
  // are; the server takes only the rest. None outside the server.
  BodyReservation* reply_share = nullptr;

  // The decoded value of a path parameter; none when the route has none.
  std::optional<std::string_view> param(std::string_view name) const;
  // A request header's value; empty when absent.
  std::string_view header(std::string_view name) const;
};

// What a handler hands back: a response for the server to send, or word
// that the handler has taken the connection over (server-sent events,
// WebSocket) and the server must neither write nor read it again.
class Reply {
 public:
  Reply(Response response) : response_(std::move(response)) {}  // NOLINT
  static Reply taken_over() { return Reply(); }

  bool is_taken_over() const { return !response_.has_value(); }
  Response& response() { return *response_; }

 private:
  Reply() = default;
  std::optional<Response> response_;
};

// Replies with the usual headers: JSON, plain text and an empty body.
Response json_response(std::string body, bhttp::status status = bhttp::status::ok);
Response text_response(bhttp::status status, std::string body);
Response empty_response(bhttp::status status);
// The 503 for a reply the server's reply budget cannot hold now; the
// client may ask again.
Response replies_full_response();
// Takes `n` more bytes of the reply budget for a reply being built (its
// text, or a copy it is rendered from); false when the budget has not got
// them, and the handler answers replies_full_response(). Always true
// outside the server.
bool take_reply_bytes(Request& request, std::size_t n);

}  // namespace kovra::api::http
