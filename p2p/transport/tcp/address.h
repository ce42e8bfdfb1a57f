#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <string>
#include <vector>

#include "core/error.h"
#include "p2p/core/multiaddr.h"

namespace kovra::p2p::tcp {

namespace asio = boost::asio;

// Where a TCP-based multiaddr points: an IP endpoint or a host name to
// resolve, and whether WebSocket runs on top. A trailing /p2p/<id> is
// allowed and ignored here.
struct TcpTarget {
  enum class Family { kAny, kV4, kV6 };
  std::string host;  // an IP literal or a DNS name
  bool is_name = false;
  Family family = Family::kAny;
  std::uint16_t port = 0;
  bool websocket = false;
};

// Accepts /ip4|ip6|dns|dns4|dns6/<host>/tcp/<port>[/ws][/p2p/<id>].
Result<TcpTarget> tcp_target(const Multiaddr& addr);

// /ip4/<a>/tcp/<port> or /ip6/<a>/tcp/<port>, with /ws when websocket.
Multiaddr multiaddr_of(const asio::ip::tcp::endpoint& ep, bool websocket = false);

// The concrete addresses a listener bound to ep can be reached at: ep
// itself, or every interface address of its family when ep is the
// unspecified address.
std::vector<asio::ip::tcp::endpoint> concrete_endpoints(const asio::ip::tcp::endpoint& ep);

}  // namespace kovra::p2p::tcp
