#pragma once

#include <string>

#include <boost/beast/core/tcp_stream.hpp>

namespace kovra::api::http {

// Whether the client of a connection is still there, asked without waiting.
// A handler that works long before it answers (generation) asks between
// steps and stops once its caller has closed the connection, so no work
// and no engine is spent on an answer nobody will read.
class CallerPresence {
 public:
  // `stream` must outlive this object.
  explicit CallerPresence(boost::beast::tcp_stream& stream) : stream_(stream) {}

  // True once the client has closed its side or reset the connection (and
  // from then on). Bytes it sent ahead, a pipelined request say, count as
  // presence: they stay unread for the server. One non-blocking peek.
  bool gone();

 private:
  boost::beast::tcp_stream& stream_;
  bool gone_ = false;
};

// The source a connection comes from, as work is shared out between
// sources: its IPv4 address, or its IPv6 /64 (runtime::source_key); empty
// when the socket no longer knows its peer.
std::string source_of(boost::beast::tcp_stream& stream);

}  // namespace kovra::api::http
