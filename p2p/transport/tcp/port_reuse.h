#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <optional>
#include <vector>

namespace kovra::p2p::tcp {

namespace asio = boost::asio;

// SO_REUSEPORT, which Asio has no name for. Set on listeners and on the
// dials that leave from their ports: Linux lets a socket bind a port a
// listener holds only when both carry it (and belong to one user).
using reuse_port = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

// The TCP listen endpoints outgoing dials leave from. A NAT that keeps
// ports then maps a dial to the same public port as the listener, so the
// address peers observe for us is the one they can reach us at, and a
// hole punch (both sides dialling each other at once) can meet in one
// connection.
class PortReuse {
 public:
  void add(const asio::ip::tcp::endpoint& listen);

  // The local endpoint a dial to remote should bind before connecting: the
  // first listen endpoint of remote's family whose address can reach
  // remote (the unspecified address reaches every address, a loopback one
  // only loopback, any other all but loopback). None when no listener fits.
  std::optional<asio::ip::tcp::endpoint> local_for(const asio::ip::tcp::endpoint& remote) const;

 private:
  std::vector<asio::ip::tcp::endpoint> listens_;
};

}  // namespace kovra::p2p::tcp
