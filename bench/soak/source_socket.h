#pragma once

// A blocking loopback TCP connection from a chosen source address (each
// flood its own 127.0.0.x, so per-address bounds see them apart), with
// 5 s send and receive time-outs and, where asked, a small receive buffer
// so that "never reads" fills at once.
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>
#include <string>

namespace kovra::bench {

inline std::optional<boost::asio::ip::tcp::socket> connect_from(boost::asio::io_context& io, const std::string& from,
                                                                std::uint16_t port, int rcvbuf = 0) {
  namespace ip = boost::asio::ip;
  ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.open(ip::tcp::v4(), ec);
  if (!ec && rcvbuf > 0) setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  if (!ec) s.bind({ip::make_address(from), 0}, ec);
  if (!ec) s.connect({ip::address_v4::loopback(), port}, ec);
  if (ec) return std::nullopt;
  timeval tv{5, 0};
  setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(s.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return s;
}

}  // namespace kovra::bench
