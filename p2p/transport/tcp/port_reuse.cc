/*
 * Keeps a duplicate-free list of listen endpoints and picks, in the order they were added, the
 * first one that suits a dial.
 */
#include "p2p/transport/tcp/port_reuse.h"

#include <algorithm>

namespace kovra::p2p::tcp {

void PortReuse::add(const asio::ip::tcp::endpoint& listen) {
  // Port 0 names no port a dial could share.
  if (listen.port() == 0) return;
  if (std::find(listens_.begin(), listens_.end(), listen) == listens_.end()) listens_.push_back(listen);
}

std::optional<asio::ip::tcp::endpoint> PortReuse::local_for(const asio::ip::tcp::endpoint& remote) const {
  const auto& to = remote.address();
  for (const auto& l : listens_) {
    const auto& from = l.address();
    if (from.is_v4() != to.is_v4()) continue;
    if (from.is_unspecified() || from.is_loopback() == to.is_loopback()) return l;
  }
  return std::nullopt;
}

}  // namespace kovra::p2p::tcp
