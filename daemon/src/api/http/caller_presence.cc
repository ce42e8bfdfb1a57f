/*
 * Reads a client's presence from the socket itself and turns its peer address into a source key.
 */
#include "api/http/caller_presence.h"

#include <errno.h>
#include <sys/socket.h>

#include "runtime/ip_source.h"

namespace kovra::api::http {

bool CallerPresence::gone() {
  if (gone_) return true;
  auto& socket = stream_.socket();
  if (!socket.is_open()) return gone_ = true;
  char byte;
  const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return false;
  if (n == 0) return gone_ = true;  // the client's end of the stream
  // Nothing to read yet, or a signal cut the call short: neither shows that the client left, so
  // `gone_` stays unset and the next call asks again.
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return false;
  return gone_ = true;  // reset, or no longer a connection
}

std::string source_of(boost::beast::tcp_stream& stream) {
  boost::system::error_code ec;
  const auto peer = stream.socket().remote_endpoint(ec);
  return ec ? std::string() : runtime::source_key(peer.address()).to_string();
}

}  // namespace kovra::api::http
