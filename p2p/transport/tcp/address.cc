/*
 * Converts between multiaddrs and the host, port and endpoint values that sockets work with, and
 * expands an unspecified listen address into the addresses of the local interfaces. tcp_target
 * peels optional parts off the end of an address, and multiaddr_of appends the same parts in
 * forward order.
 */
#include "p2p/transport/tcp/address.h"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstring>

namespace kovra::p2p::tcp {

Result<TcpTarget> tcp_target(const Multiaddr& addr) {
  const auto& c = addr.components();
  std::size_t n = c.size();
  if (n > 0 && c[n - 1].protocol == Protocol::kP2p) --n;
  TcpTarget t;
  if (n >= 3 && c[n - 1].protocol == Protocol::kWs) {
    t.websocket = true;
    --n;
  }
  // Testing n first keeps c[1] in range for short addresses.
  if (n != 2 || c[1].protocol != Protocol::kTcp) {
    return Error("not a TCP address: " + addr.to_string());
  }
  switch (c[0].protocol) {
    case Protocol::kIp4: t.family = TcpTarget::Family::kV4; break;
    case Protocol::kIp6: t.family = TcpTarget::Family::kV6; break;
    case Protocol::kDns: t.is_name = true; break;
    case Protocol::kDns4: t.is_name = true; t.family = TcpTarget::Family::kV4; break;
    case Protocol::kDns6: t.is_name = true; t.family = TcpTarget::Family::kV6; break;
    default: return Error("not a TCP address: " + addr.to_string());
  }
  t.host = c[0].value_text();
  t.port = c[1].port();
  return t;
}

Multiaddr multiaddr_of(const asio::ip::tcp::endpoint& ep, bool websocket) {
  std::vector<Component> parts;
  const auto a = ep.address();
  if (a.is_v4()) {
    parts.push_back(Component::ip4(a.to_v4().to_uint()));
  } else if (a.to_v6().is_v4_mapped()) {
    parts.push_back(Component::ip4(asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_uint()));
  } else {
    const auto bytes = a.to_v6().to_bytes();
    parts.push_back(Component{Protocol::kIp6, Bytes(bytes.begin(), bytes.end())});
  }
  parts.push_back(Component::tcp(ep.port()));
  if (websocket) parts.push_back(Component::bare(Protocol::kWs));
  return Multiaddr(std::move(parts));
}

std::vector<asio::ip::tcp::endpoint> concrete_endpoints(const asio::ip::tcp::endpoint& ep) {
  if (!ep.address().is_unspecified()) return {ep};
  std::vector<asio::ip::tcp::endpoint> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {ep};
  const bool v4 = ep.address().is_v4();
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // An interface without an address is listed with a null pointer.
    if (!i->ifa_addr) continue;
    if (v4 && i->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      out.emplace_back(asio::ip::address_v4(ntohl(sin->sin_addr.s_addr)), ep.port());
    } else if (!v4 && i->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sin6->sin6_addr, b.size());
      asio::ip::address_v6 a(b, sin6->sin6_scope_id);
      // A link-local address needs its scope to be dialled, and multiaddr_of writes the sixteen
      // address bytes without it.
      if (a.is_link_local()) continue;
      out.emplace_back(a, ep.port());
    }
  }
  freeifaddrs(list);
  // Keeps the result non-empty even when no interface address matched.
  if (out.empty()) out.push_back(ep);
  return out;
}

}  // namespace kovra::p2p::tcp
