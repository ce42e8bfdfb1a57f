#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/verb.hpp>

// One outgoing HTTP/1.1 exchange with an outside service over http or
// https, on a connection of its own: certificates are checked against the
// system store (which SSL_CERT_FILE / SSL_CERT_DIR replace), and user
// information in the URL travels as Basic authorisation. Error texts
// never carry the URL's user information or query.
namespace kovra::gateway {

struct OutgoingRequest {
  boost::beast::http::verb method = boost::beast::http::verb::get;
  std::string url;
  std::string content_type;  // no Content-Type header when empty
  std::string body;
  // Covers the whole exchange, from name resolution to the end of the body.
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(30);
  // Largest reply body read; a longer one fails at the body stage.
  size_t body_limit = 1024 * 1024;
  // Whether to read the body of a reply with this status; a refused status
  // fails at the status stage without reading it. Empty: every status.
  std::function<bool(unsigned)> accept_status;
};

struct OutgoingReply {
  unsigned status = 0;
  std::string body;  // the bytes as received
};

struct OutgoingFailure {
  enum class Stage {
    kRequest,  // URL, resolution, connection, TLS, sending, reply head
    kStatus,   // a status that accept_status refused; text "<code> <reason>"
    kBody,     // reading the body
  };
  Stage stage;
  std::string text;
  bool timed_out = false;  // the time-out ended the exchange
  bool too_large = false;  // the body went past body_limit
};

using OutgoingResult = std::variant<OutgoingReply, OutgoingFailure>;

// Runs the exchange on a strand of its own. Never throws.
boost::asio::awaitable<OutgoingResult> send_outgoing_request(OutgoingRequest request);

// "<code> <standard reason phrase>", or "<code> <unknown status code>".
std::string status_with_reason(unsigned code);

}  // namespace kovra::gateway
